// Sealed starts, end to end under Wine: a file forged to the CRC-32 of the archived one, what
// other programs can do to a sealed release while its application runs and after it has
// ended, and what the application itself can do with its own files.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace harness;

constexpr uint32_t probe_code = 0x5EA;
constexpr uint32_t sharing_violation = 32;

fs::path support_program(const std::string& name) {
    return target_build_dir() / "tests" / "support" / name;
}

// What onefile-tamper reported: each operation's system error code, in order.
std::vector<uint32_t> tamper_codes(const RunResult& result) {
    std::vector<uint32_t> codes;
    for (size_t at = 0; at < result.out.size();) {
        const size_t end = std::min(result.out.find('\n', at), result.out.size());
        const std::string line = result.out.substr(at, end - at);
        codes.push_back(static_cast<uint32_t>(std::stoul(line.substr(line.rfind(' ') + 1))));
        at = end + 1;
    }
    return codes;
}

struct Image {
    const char* label;
    std::vector<std::string> options;
    bool sealed;
};

class Sealed : public EndToEndTest, public testing::WithParamInterface<Image> {
  protected:
    fs::path build(const std::vector<Entry>& entries) {
        BuildOptions options = build_options();
        options.extra_arguments = GetParam().options;
        return build_bootstrap(make_container(entries), options);
    }

    RunResult start(const fs::path& exe, std::vector<EnvChange> environment = {}) {
        environment.push_back({"PROBE_EXIT_CODE", std::to_string(probe_code)});
        environment.push_back({"MORLIX_SPLASH_SCREEN", "off"});
        return run_with_probe({.program = exe, .environment = environment, .timeout_ms = 60000});
    }
};

// CRC-32 is no defence against a forger: a file of the same size and checksum passes a start
// that checks CRC-32 only, and stays; a sealed start checks SHA-256 and writes it anew.
TEST_P(Sealed, FileForgedToTheSameCrcIsReplacedOnlyWhenSealed) {
    const std::string data = random_bytes(65536, 30);
    const std::string forged = forge_same_crc(data, 1000);
    ASSERT_EQ(entry_checksum(forged), entry_checksum(data));
    const fs::path exe = build({{"probe.exe", probe_bytes()}, {"lib\\data.bin", data}});
    ASSERT_EQ(start(exe).exit_code, probe_code);
    write_file(target_dir() / "lib" / "data.bin", forged);

    const RunResult second = start(exe);
    EXPECT_EQ(second.exit_code, probe_code) << second.out << second.err;
    EXPECT_EQ(read_file(target_dir() / "lib" / "data.bin") == data, GetParam().sealed)
        << "the forged file was " << (GetParam().sealed ? "kept" : "replaced");
}

// While the application of a sealed start runs, no other program can write, rename or delete
// any of its files or rename any folder of its release, and the application can load and read
// its files but not write them; once the start has ended, all of that works again. Unsealed,
// the files are the user's to change while the application runs.
TEST_P(Sealed, FilesAndFoldersAreHeldWhileTheApplicationRuns) {
    const std::string data = text_bytes(100000, 31);
    const std::vector<Entry> entries = {
        {"probe.exe", probe_bytes()},
        {"lib\\own.dll", read_file(support_program("onefile-planted.dll"))},
        {"lib\\data.bin", data},
        {"lib\\sub\\more.txt", "more"},
    };
    const fs::path exe = build(entries);
    // A first start writes every file, which a sealed start then holds through a handle of
    // its own; a second finds them all current and holds them as it checked them.
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        const fs::path release = dir() / "release";
        fs::remove(release);
        const fs::path list = dir() / "own-files.txt";
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x", entry_checksum(data));
        write_file(list, std::to_string(data.size()) + " " + crc + " lib\\data.bin\n");
        WindowsProcess running({.program = exe,
                                .environment = {{"PROBE_EXIT_CODE", std::to_string(probe_code)},
                                                {"MORLIX_SPLASH_SCREEN", "off"},
                                                probe_report_variable(report_path()),
                                                {"PROBE_LOAD", "lib\\own.dll"},
                                                {"PROBE_CHECK_FILES", windows_path(list)},
                                                {"PROBE_WRITE_OWN", "lib\\data.bin"},
                                                {"PROBE_WAIT_FOR", windows_path(release)}},
                                .timeout_ms = 60000});
        fs::remove(report_path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(report_path()) && running.running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(report_path())) << "the application did not start";

        const auto tamper = [&] {
            return tamper_codes(run_windows(
                {.program = support_program("onefile-tamper.exe"),
                 .arguments = {"write", windows_path(target_dir() / "lib" / "data.bin"), "rename",
                               windows_path(target_dir() / "lib" / "data.bin"), "rename",
                               windows_path(target_dir() / "lib" / "sub"), "rename",
                               windows_path(target_dir() / "lib")}}));
        };
        const std::vector<uint32_t> while_running = tamper();
        // Another start of the same executable meanwhile checks and holds the same files.
        const RunResult beside =
            run_windows({.program = exe,
                         .environment = {{"PROBE_EXIT_CODE", std::to_string(probe_code)},
                                         {"MORLIX_SPLASH_SCREEN", "off"}},
                         .timeout_ms = 60000});
        EXPECT_EQ(beside.exit_code, probe_code) << beside.out << beside.err;
        std::ofstream(release).flush();
        const RunResult result = running.wait();
        ASSERT_EQ(result.exit_code, probe_code) << result.out << result.err;

        const ProbeReport report = read_probe_report(report_path());
        EXPECT_EQ(report.loaded, std::vector<bool>{true}) << "the application's own DLL";
        EXPECT_TRUE(report.file_mismatches.empty()) << "the application read its files";
        EXPECT_EQ(report.write_opened, std::vector<bool>{!GetParam().sealed});
        // A sealed start holds every file and folder of the release. Unsealed, the files are
        // the user's to change (the folders a start writes into are held by every start, and
        // Windows would refuse to rename one that holds the loaded DLL, which Wine allows).
        if (GetParam().sealed) {
            EXPECT_EQ(while_running, (std::vector<uint32_t>(4, sharing_violation)));
        } else {
            ASSERT_EQ(while_running.size(), 4u);
            EXPECT_EQ(while_running[0], 0u) << "write";
            EXPECT_EQ(while_running[1], 0u) << "rename";
        }
        EXPECT_EQ(tamper(), (std::vector<uint32_t>{0, 0, 0, 0})) << "after the start ended";
        EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, Sealed,
    testing::Values(Image{"Unsealed", {}, false}, Image{"Sealed", {"--sealed"}, true},
                    Image{"Elevated", {"--execution-level", "requireAdministrator"}, true}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
