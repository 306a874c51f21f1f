// What a start trusts and what it checks, end to end under Wine: libraries planted beside the
// executable, links planted in the target folder where files and folders go, a main file
// that the system would hand to cmd.exe.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace harness;

constexpr uint32_t probe_code = 0x5EC;

// Wine looks for a native DLL in the program's folder first, as Windows does for any DLL
// that is not a known DLL, only for the DLLs named here; the prefix's own overrides stay.
const std::string planted_overrides = "mscoree,mshtml=;windowscodecs,uxtheme=n,b";

fs::path support_program(const std::string& name) {
    return target_build_dir() / "tests" / "support" / name;
}

using SecurityStart = EndToEndTest;

// Each start is made with and without the entry index, which checks and writes files its
// own way.
class Security : public EndToEndTest, public testing::WithParamInterface<bool> {
  protected:
    BuildOptions options() const {
        BuildOptions options = build_options();
        if (!GetParam())
            options.extra_arguments.push_back("--no-index");
        return options;
    }

    fs::path build(const std::vector<Entry>& entries) {
        return build_bootstrap(make_container(entries), options());
    }

    RunResult start(const fs::path& exe) {
        return run_with_probe({.program = exe,
                               .environment = {{"PROBE_EXIT_CODE", std::to_string(probe_code)},
                                               {"MORLIX_SPLASH_SCREEN", "off"}},
                               .timeout_ms = 60000});
    }

    // A folder outside the target folder, with the given files in it.
    fs::path outside(const Tree& files) {
        const fs::path folder = dir() / "outside";
        fs::create_directories(folder);
        for (const auto& [name, content] : files)
            write_file(folder / name, content);
        return folder;
    }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// What the planted DLL noted, as UTF-8 lines.
std::vector<std::string> marker_lines(const fs::path& marker) {
    std::vector<std::string> lines;
    if (!fs::exists(marker))
        return lines;
    const std::string bytes = read_file(marker);
    std::string line;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char c = bytes[i];
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += bytes[i + 1] == 0 && c > 0 ? c : '?';
        }
    }
    return lines;
}

// ---------------------------------------------------------------- libraries

TEST_F(SecurityStart, LibrariesPlantedBesideTheExecutableAreNotLoaded) {
    const fs::path downloads = dir() / "Downloads";
    fs::create_directories(downloads);
    fs::copy_file(build_probe_bootstrap(), downloads / "app.exe");
    for (const char* name : {"WindowsCodecs.dll", "uxtheme.dll"})
        fs::copy_file(support_program("onefile-planted.dll"), downloads / name);
    const fs::path marker = dir() / "marker";
    const std::vector<EnvChange> environment = {
        {"PLANTED_MARKER", windows_path(marker)},
        {"WINEDLLOVERRIDES", planted_overrides},
        {"PROBE_EXIT_CODE", std::to_string(probe_code)},
        // The splash window is made and shown for a moment before the probe takes it down.
        {"PROBE_DISMISS_SPLASH", "1"},
        {"PROBE_DISMISS_AFTER_MS", "500"}};

    const RunResult started = run_with_probe(
        {.program = downloads / "app.exe", .environment = environment, .timeout_ms = 60000});
    EXPECT_EQ(started.exit_code, probe_code) << started.out << started.err;
    EXPECT_EQ(read_probe_report(report_path()).splash_feedback_deleted, true);
    EXPECT_EQ(marker_lines(marker), std::vector<std::string>{}) << joined(marker_lines(marker));

    // The same DLLs are loaded from there by a program that asks for them by name, so the
    // check above would see them.
    fs::copy_file(support_program("onefile-loader.exe"), downloads / "loader.exe");
    fs::remove(marker);
    const RunResult loaded = run_windows({.program = downloads / "loader.exe",
                                          .arguments = {"uxtheme.dll", "WindowsCodecs.dll"},
                                          .environment = environment});
    EXPECT_EQ(loaded.exit_code, 0u);
    const std::vector<std::string> lines = marker_lines(marker);
    ASSERT_EQ(lines.size(), 2u) << joined(lines);
    EXPECT_NE(lines[0].find("loader.exe loaded " + windows_path(downloads / "uxtheme.dll")),
              std::string::npos)
        << lines[0];
}

// The window, drawing, COM and imaging libraries are loaded when the splash is shown, and
// only then; the modules are listed by the probe while its parent, the bootstrap, waits.
TEST_F(SecurityStart, WindowLibrariesAreLoadedOnlyForTheSplash) {
    BuildOptions no_splash = build_options();
    no_splash.no_splash = true;
    const std::vector<Entry> entries = {{"probe.exe", probe_bytes()}};
    const struct {
        const char* label;
        fs::path exe;
        std::vector<EnvChange> environment;
        bool shown;
    } cases[] = {
        {"built without a splash", build_bootstrap(make_container(entries), no_splash), {}, false},
        {"splash turned off", build_probe_bootstrap(), {{"MORLIX_SPLASH_SCREEN", "off"}}, false},
        {"splash shown", build_probe_bootstrap(), {{"PROBE_DISMISS_SPLASH", "1"}}, true},
    };
    const std::vector<std::string> window_libraries = {"user32.dll", "gdi32.dll", "ole32.dll",
                                                       "windowscodecs.dll"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Command command{.program = c.exe, .environment = c.environment};
        command.environment.push_back({"PROBE_PARENT_MODULES", "1"});
        command.environment.push_back({"PROBE_EXIT_CODE", std::to_string(probe_code)});
        ASSERT_EQ(run_with_probe(command).exit_code, probe_code);
        const std::vector<std::string> modules = read_probe_report(report_path()).parent_modules;
        ASSERT_TRUE(std::find(modules.begin(), modules.end(), "kernel32.dll") != modules.end())
            << "no modules listed: " << testing::PrintToString(modules);
        for (const std::string& library : window_libraries)
            EXPECT_EQ(std::find(modules.begin(), modules.end(), library) != modules.end(), c.shown)
                << library << " in " << testing::PrintToString(modules);
        EXPECT_EQ(std::find(modules.begin(), modules.end(), "shell32.dll"), modules.end());
    }
}

// ---------------------------------------------------------------- the target folder

// Links put in the target folder where files go, after a first start: each is replaced by the
// file, and what it leads to is left as it was.
TEST_P(Security, LinksWhereFilesGoAreReplacedNotWrittenThrough) {
    const std::vector<Entry> entries = {{"probe.exe", probe_bytes()},
                                        {"top.txt", "top content"},
                                        {"data\\lib.dll", "library content"},
                                        {"data\\new.dll", "new content"}};
    const fs::path exe = build(entries);
    ASSERT_EQ(start(exe).exit_code, probe_code);

    const Tree outside_files = {
        {"a", "outside a"}, {"b", "outside b"}, {"probe.exe", probe_bytes()}};
    const fs::path elsewhere = outside(outside_files);
    const fs::path target = target_dir();
    // A symbolic link to a file of other content.
    fs::remove(target / "data/lib.dll");
    fs::create_symlink(elsewhere / "a", target / "data/lib.dll");
    // A second name of a file of other content.
    fs::remove(target / "top.txt");
    fs::create_hard_link(elsewhere / "b", target / "top.txt");
    // A second name of a file of the very same content, at the file that is started.
    fs::remove(target / "probe.exe");
    fs::create_hard_link(elsewhere / "probe.exe", target / "probe.exe");
    // A link that leads nowhere yet: opening it to write would create what it names.
    fs::remove(target / "data/new.dll");
    fs::create_symlink(elsewhere / "created", target / "data/new.dll");

    const RunResult result = start(exe);
    EXPECT_EQ(result.exit_code, probe_code) << result.out << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_TRUE(tree_matches(elsewhere, outside_files));
    EXPECT_EQ(fs::hard_link_count(elsewhere / "probe.exe"), 1u);
    EXPECT_TRUE(tree_matches(target, tree_of(entries)));
    for (const char* name : {"probe.exe", "top.txt", "data/lib.dll", "data/new.dll"}) {
        EXPECT_FALSE(fs::is_symlink(target / name)) << name;
        EXPECT_EQ(fs::hard_link_count(target / name), 1u) << name;
    }
    // Nothing is left beside the files that replaced the links.
    EXPECT_EQ(std::distance(fs::directory_iterator(target / "data"), fs::directory_iterator()), 2);
}

// A link where a folder goes, the target folder itself included, ends the start before
// anything is written through it.
TEST_P(Security, LinkWhereAFolderGoesEndsTheStart) {
    const fs::path exe = build({{"probe.exe", probe_bytes()}, {"data\\lib.dll", "library"}});
    const struct {
        std::string link;
        std::string failing;
    } cases[] = {{"target/data", "\\data\\lib.dll"}, {"target", "\\probe.exe"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove_all(target_dir());
        fs::remove_all(dir() / "outside");
        const fs::path elsewhere = outside({});
        fs::create_directories((dir() / c.link).parent_path());
        fs::create_directory_symlink(elsewhere, dir() / c.link);
        const RunResult result = start(exe);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "Error, failed to open '" + target_spec() + c.failing + "' for writing.\r\n");
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the link";
        EXPECT_FALSE(fs::exists(report_path())) << "the probe was started";
    }
}

// ---------------------------------------------------------------- the main file

// The system runs a batch file through cmd.exe, which would read the arguments as commands:
// such a main file is refused when it is to be started.
TEST_P(Security, BatchFileAsMainFileIsRefused) {
    for (const char* name : {"run.cmd", "RUN.BAT", "x.Cmd"}) {
        SCOPED_TRACE(name);
        fs::remove_all(target_dir());
        const fs::path exe = build({{name, "@echo ran>\"%~dp0ran.txt\"\r\n"}});
        const RunResult result = start(exe);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("Error, couldn't launch child ([Error 193] "))
            << result.err;
        EXPECT_FALSE(fs::exists(target_dir() / "ran.txt")) << "the batch file ran";
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, Security, testing::Bool(), [](const auto& info) {
    return info.param ? "WithEntryIndex" : "WithoutEntryIndex";
});

} // namespace
