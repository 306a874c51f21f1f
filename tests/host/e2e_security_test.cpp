// What a start trusts and what it checks, end to end under Wine: libraries planted beside the
// executable, links planted in the target folder where files and folders go, a main file
// that the system would hand to cmd.exe.
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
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
    fs::path build(const std::vector<Entry>& entries) {
        return build_bootstrap(make_container(entries), build_options(GetParam()));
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

// A link on a folder at any depth below the target folder, whether met on the way to a new file
// or found over files of the right content, ends the start before anything is written through
// it and before the application runs.
TEST_P(Security, LinkOnAFolderAtAnyDepthEndsTheStart) {
    const std::vector<Entry> entries = {{"probe.exe", probe_bytes()},
                                        {"lib\\sub\\f.dll", "library f"},
                                        {"lib\\z.dll", "library z"}};
    const fs::path exe = build(entries);
    const std::string failing = target_spec() + "\\lib\\sub\\f.dll";
    const struct {
        const char* label;
        // Whether a first start filled the target folder before the link was made.
        bool after_first_start;
        // The folder that becomes a link to a folder outside with the same content.
        const char* link;
    } cases[] = {
        {"new files below a linked folder", false, "lib"},
        {"current files below a linked folder", true, "lib"},
        {"current files in a linked folder two deep", true, "lib/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(target_dir());
        fs::remove_all(dir() / "outside");
        fs::remove(report_path());
        const fs::path elsewhere = outside({});
        if (c.after_first_start) {
            ASSERT_EQ(start(exe).exit_code, probe_code);
            fs::remove(report_path());
            fs::rename(target_dir() / c.link, elsewhere / "moved");
        } else {
            fs::create_directories(target_dir());
            fs::create_directory(elsewhere / "moved");
        }
        fs::create_directory_symlink(elsewhere / "moved", target_dir() / c.link);
        const Tree before = read_tree(elsewhere);

        const RunResult result = start(exe);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error, failed to open '" + failing + "' for writing.\r\n");
        EXPECT_TRUE(trees_equal(before, read_tree(elsewhere))) << "written through the link";
        EXPECT_FALSE(fs::exists(report_path())) << "the application was started";
    }
}

// A second name of a file elsewhere with exactly the right content is not the start's own
// file: it is replaced, and the file elsewhere keeps its content and its one name.
TEST_P(Security, SecondNameWithTheRightContentIsReplaced) {
    const std::vector<Entry> entries = {{"probe.exe", probe_bytes()},
                                        {"data\\lib.dll", "library content"}};
    const fs::path exe = build(entries);
    ASSERT_EQ(start(exe).exit_code, probe_code);
    const Tree outside_files = {{"lib.dll", "library content"}};
    const fs::path elsewhere = outside(outside_files);
    fs::remove(target_dir() / "data/lib.dll");
    fs::create_hard_link(elsewhere / "lib.dll", target_dir() / "data/lib.dll");

    const RunResult result = start(exe);
    EXPECT_EQ(result.exit_code, probe_code) << result.out << result.err;
    EXPECT_EQ(fs::hard_link_count(target_dir() / "data/lib.dll"), 1u);
    EXPECT_EQ(fs::hard_link_count(elsewhere / "lib.dll"), 1u);
    EXPECT_TRUE(tree_matches(elsewhere, outside_files));
    EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));
}

// The folders a start writes into, the target folder among them, are held against renaming
// while it relies on them, so that none can be swapped for a link meanwhile: the application,
// started from there, tries to rename each.
TEST_P(Security, FoldersWrittenIntoCannotBeRenamedWhileTheStartRuns) {
    const fs::path exe = build({{"probe.exe", probe_bytes()}, {"lib\\sub\\f.dll", "library"}});
    const std::string target = target_spec();
    const RunResult result = run_with_probe(
        {.program = exe,
         .environment = {{"PROBE_EXIT_CODE", std::to_string(probe_code)},
                         {"MORLIX_SPLASH_SCREEN", "off"},
                         {"PROBE_RENAME", target + "\\lib\\sub|" + target + "\\lib|" + target}},
         .timeout_ms = 60000});
    ASSERT_EQ(result.exit_code, probe_code) << result.out << result.err;
    EXPECT_EQ(read_probe_report(report_path()).renamed, (std::vector<bool>{false, false, false}));
    // Without the start holding them, the same renames work.
    for (const char* folder : {"lib/sub", "lib", ""}) {
        fs::rename(target_dir() / folder, dir() / "renamed");
        fs::rename(dir() / "renamed", target_dir() / folder);
    }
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

// ---------------------------------------------------------------- short names

// Windows often gives %TEMP% in its short (8.3) form. A start with the temporary folder and
// the target folder named by their short forms removes both names of its feedback file, and
// its next start finds its files current and writes nothing beside them.
TEST_F(SecurityStart, ShortNamesForTheTemporaryAndTargetFolders) {
    const fs::path long_folder = dir() / "A Long Temporary Folder Name";
    fs::create_directories(long_folder);
    const HostResult converted = run_host({"winepath", "-s", windows_path(long_folder)});
    ASSERT_EQ(converted.status, 0) << converted.err;
    std::string short_folder = converted.out.substr(0, converted.out.find_last_not_of("\r\n") + 1);
    ASSERT_NE(short_folder.find('~'), std::string::npos) << short_folder;

    const std::vector<Entry> entries = {
        {"probe.exe", probe_bytes()}, {"data\\lib.dll", "library"}, {"data\\empty.dat", ""}};
    BuildOptions options = build_options();
    options.target_spec = short_folder + "\\target";
    const fs::path exe = build_bootstrap(make_container(entries), options);
    const Command command{.program = exe,
                          .environment = {{"TEMP", short_folder},
                                          {"TMP", short_folder},
                                          {"MORLIX_SPLASH_SCREEN", "off"},
                                          {"PROBE_EXIT_CODE", std::to_string(probe_code)}},
                          .timeout_ms = 60000};
    auto names_in = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(folder))
            names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // An empty entry is written on every start: in place, as a file found where it belongs.
    auto inode_of = [](const fs::path& path) {
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    };
    ino_t written_in_place = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first start" : "second start");
        const RunResult result = run_with_probe(command);
        ASSERT_EQ(result.exit_code, probe_code) << result.out << result.err;
        const ProbeReport report = read_probe_report(report_path());
        EXPECT_TRUE(report.splash_feedback_present) << report.splash_feedback_path;
        EXPECT_EQ(names_in(long_folder), std::vector<std::string>{"target"});
        EXPECT_EQ(names_in(long_folder / "target"),
                  (std::vector<std::string>{"data", "probe.exe"}));
        EXPECT_EQ(names_in(long_folder / "target/data"),
                  (std::vector<std::string>{"empty.dat", "lib.dll"}));
        if (round == 0)
            written_in_place = inode_of(long_folder / "target/data/empty.dat");
        else
            EXPECT_EQ(inode_of(long_folder / "target/data/empty.dat"), written_in_place)
                << "the file was replaced rather than written in place";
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

// The main file stays as it was checked until it runs: another program that overwrites it in
// place after the check, while the start waits for a file that a third program holds mapped,
// is refused, and the application that runs is the one that was checked.
TEST_P(Security, MainFileOverwrittenAfterItsCheckIsNotWhatRuns) {
    const std::vector<Entry> entries = {
        {"app.exe", probe_bytes()}, {"data\\empty.dat", ""}, {"data\\held.bin", "held content"}};
    const fs::path exe = build(entries);
    ASSERT_EQ(start(exe).exit_code, probe_code);
    // The next start must write held.bin, and waits while it is mapped.
    write_file(target_dir() / "data/held.bin", "changed content");
    fs::remove(target_dir() / "data/empty.dat");
    const fs::path release = dir() / "release";
    const fs::path mapper_report = dir() / "mapper.txt";
    WindowsProcess mapper(
        {.program = probe_exe(),
         .environment = {probe_report_variable(mapper_report),
                         {"PROBE_MAP_FILE", windows_path(target_dir() / "data/held.bin")},
                         {"PROBE_WAIT_FOR", windows_path(release)}}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(mapper_report) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(read_probe_report(mapper_report).map_file_mapped, true);

    Command command{.program = exe,
                    .environment = {{"PROBE_EXIT_CODE", std::to_string(probe_code)},
                                    {"MORLIX_SPLASH_SCREEN", "off"},
                                    probe_report_variable(report_path())},
                    .timeout_ms = 60000};
    WindowsProcess second(command);
    // empty.dat comes after the main file and before held.bin: once it is there, the main
    // file has been checked and the start waits at held.bin.
    while (!fs::exists(target_dir() / "data/empty.dat") && second.running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const RunResult overwrite =
        run_windows({.program = support_program("onefile-overwrite.exe"),
                     .arguments = {windows_path(target_dir() / "app.exe"),
                                   windows_path(support_program("onefile-loader.exe"))}});
    std::ofstream(release).flush();
    const RunResult result = second.wait();
    EXPECT_EQ(mapper.wait().exit_code, 0u);
    EXPECT_NE(overwrite.exit_code, 0u) << "the main file was overwritten after its check";
    EXPECT_EQ(result.exit_code, probe_code) << result.out << result.err;
    EXPECT_TRUE(fs::exists(report_path())) << "what ran was not the checked main file";
    EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));
}

INSTANTIATE_TEST_SUITE_P(Starts, Security, testing::Bool(), [](const auto& info) {
    return info.param ? "WithEntryIndex" : "WithoutEntryIndex";
});

} // namespace
