#pragma once
// Small helpers shared by the end-to-end tests of unpacking, launch and splash: Windows paths
// seen from Linux, and waiting for a sign from a program that keeps running.
#include "harness.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

// The Linux path of a drive Z: or C: path: Wine maps Z: to the root and C: into the prefix.
inline fs::path host_path(std::string_view windows) {
    if (windows.size() < 2 || windows[1] != ':')
        throw std::runtime_error("not a drive path: " + std::string(windows));
    std::string rest(windows.substr(2));
    for (char& c : rest)
        if (c == '\\')
            c = '/';
    const char drive = static_cast<char>(toupper(static_cast<unsigned char>(windows[0])));
    if (drive == 'Z')
        return rest;
    const char* prefix = std::getenv("WINEPREFIX");
    if (drive == 'C' && prefix)
        return fs::path(prefix) / "drive_c" / rest.substr(1);
    throw std::runtime_error("no Linux path for " + std::string(windows));
}

// Polls until the condition holds; throws when the program ended first or a minute passed.
inline void wait_while_running(harness::WindowsProcess& process,
                               const std::function<bool()>& condition, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (!process.running())
            throw std::runtime_error("the program ended before " + what);
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("gave up waiting for " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace e2e
