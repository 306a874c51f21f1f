// The demo application: shows what a onefile bootstrap handed it, reads its data files
// from next to its own executable and takes the splash window down once it is "ready".
#include <onefile/app.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Converts in two calls: the first only measures, the second fills a string of exactly that size.
// The length is passed explicitly, so no terminator is counted, and empty text gives an empty
// string.
std::string utf8(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// The result has no trailing backslash, so callers start what they append with one.
std::wstring own_directory() {
    wchar_t path[4096];
    DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    std::wstring text(path, length);
    return text.substr(0, text.rfind(L'\\'));
}

// Makes a single read of at most 4096 bytes, so a longer file is shown cut off. A file that cannot
// be opened for whatever reason yields "(missing)"; a failed read yields an empty string.
std::string read_file(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "(missing)";
    }
    std::string content(4096, '\0');
    DWORD read = 0;
    ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, nullptr);
    CloseHandle(file);
    content.resize(read);
    // Trailing line ends go, since the caller's format adds its own.
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
        content.pop_back();
    }
    return content;
}

// Milliseconds from the bootstrap's start to this process's: the unpacking and the launch.
std::optional<double> milliseconds_after_bootstrap(unsigned long bootstrap) {
    HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, bootstrap);
    // Without a handle there is no start time to compare, and wmain then leaves the line out.
    if (!parent) {
        return std::nullopt;
    }
    FILETIME parent_created, own_created, unused1, unused2, unused3;
    bool ok = GetProcessTimes(parent, &parent_created, &unused1, &unused2, &unused3) &&
              GetProcessTimes(GetCurrentProcess(), &own_created, &unused1, &unused2, &unused3);
    CloseHandle(parent);
    if (!ok) {
        return std::nullopt;
    }
    // FILETIME holds a count of 100 ns units in two 32-bit halves. A difference of 2500000 units
    // divided by 10000 gives 250 ms.
    auto ticks = [](const FILETIME& time) {
        return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return (static_cast<double>(ticks(own_created)) - static_cast<double>(ticks(parent_created))) /
           10000.0;
}

void show(const char* label, const std::optional<std::wstring>& value) {
    // The temporary string from utf8 lives until the whole printf call ends, so its c_str() stays
    // valid.
    printf("  %-26s %s\n", label, value ? utf8(*value).c_str() : "(not set)");
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    printf("Demo application running from %s\n", utf8(own_directory()).c_str());
    printf("Arguments (%d):\n", argc);
    for (int i = 0; i < argc; ++i) {
        printf("  argv[%d] = %s\n", i, utf8(argv[i]).c_str());
    }
    printf("From the bootstrap:\n");
    auto parent = onefile::parent_process_id();
    show("bootstrap process id", parent ? std::optional(std::to_wstring(*parent)) : std::nullopt);
    show("bootstrap directory", onefile::bootstrap_directory());
    show("bootstrap started as", onefile::original_argv0());
    show("splash feedback file", onefile::splash_feedback_path());
    if (parent) {
        if (auto elapsed = milliseconds_after_bootstrap(*parent)) {
            printf("  %-26s %.0f ms after the bootstrap (unpacking and launch)\n", "started",
                   *elapsed);
        }
    }
    printf("Data files:\n  data\\greeting.txt: %s\n",
           read_file(own_directory() + L"\\data\\greeting.txt").c_str());
    printf("  data\\levels\\first.txt: %s\n",
           read_file(own_directory() + L"\\data\\levels\\first.txt").c_str());

    // Pretend to load for a moment, so that the splash window can be seen.
    wchar_t delay[16];
    DWORD length = GetEnvironmentVariableW(L"DEMO_SPLASH_MS", delay, 16);
    // A length of 16 or more means the value did not fit and the buffer is not usable; 0 means
    // unset or empty. Both fall back to 1500 ms. "250" has length 3 and waits 250 ms, while text
    // that is no number parses as 0 and does not wait.
    Sleep(length > 0 && length < 16 ? wcstoul(delay, nullptr, 10) : 1500);
    // The result only picks the wording; the exit code is 0 either way.
    printf("Ready: %s\n", onefile::dismiss_splash() ? "splash dismissed" : "no bootstrap splash");
    fflush(stdout);
    return 0;
}
