// The unpacker end to end: real bootstraps unpack crafted archives below a per-test folder
// under Wine, and the files are read back from Linux (Wine maps Z: to the root), last-write
// times included.
#include "e2e_support.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>

namespace {

using namespace harness;
using e2e::host_path;

// What the probe exits with, so that a run that reached the child is told from any other.
constexpr uint32_t probe_code = 0x0AC0FFEE;

// puts and fprintf write through the runtime's text mode, which turns "\n" into CR LF.
const std::string decode_error = "Error, couldn't decode attached data.\r\n";

// A time no file written by a run can carry.
fs::file_time_type long_ago() {
    return fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5);
}

// "\"-separated components of at most 200 units (Linux allows 255 bytes per name), `length`
// units in all.
std::string components(size_t length, char fill) {
    std::string out;
    while (out.size() < length) {
        if (!out.empty())
            out += '\\';
        out.append(std::min<size_t>(200, length - out.size()), fill);
    }
    return out;
}

// Every case runs twice: with the entry index that onefile-build adds by default, which lets
// a start check files before it decompresses, and without it, when the whole stream is read
// and each file is checked at its turn. Both must leave the same files behind.
class Unpack : public EndToEndTest, public testing::WithParamInterface<bool> {
  protected:
    BuildOptions options() const {
        return build_options(GetParam());
    }

    fs::path bootstrap_for(const std::vector<Entry>& entries) const {
        return build_bootstrap(make_container(entries), options());
    }

    RunResult run(const fs::path& exe, std::vector<EnvChange> environment = {}) {
        environment.push_back({"PROBE_EXIT_CODE", std::to_string(probe_code)});
        return run_with_probe({.program = exe, .environment = environment});
    }

    void expect_probe_ran(const RunResult& result, const std::string& name = "probe.exe") {
        EXPECT_EQ(result.exit_code, probe_code) << result.out << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        ASSERT_TRUE(fs::exists(report_path()));
        EXPECT_EQ(read_probe_report(report_path()).module_path, target_spec() + "\\" + name);
    }

    fs::path file(const std::string& name) const {
        return host_path(target_spec() + "\\" + name);
    }
};

// ---------------------------------------------------------------- first and later starts

TEST_P(Unpack, FirstStartWritesEveryFileLaterStartsOnlyTheEmptyOnes) {
    const std::vector<Entry> entries = {
        {"probe.exe", probe_bytes()},
        {"readme.txt", text_bytes(20000, 1)},
        {"bin\\lib.dll", random_bytes(100000, 2)},
        {"bin\\empty.dat", ""},
        {"empty.txt", ""},
        {"share\\deep\\er\\data.bin", random_bytes(70000, 3)},
        // é, ü, 中 and a character outside the BMP (a surrogate pair in UTF-16).
        {"donn\xc3\xa9"
         "es\\\xc3\xbc\xe4\xb8\xad\xf0\x9f\x98\x80.txt",
         "non-ASCII name"},
    };
    const fs::path exe = bootstrap_for(entries);

    expect_probe_ran(run(exe));
    ASSERT_TRUE(tree_matches(target_dir(), tree_of(entries)));

    std::map<std::string, fs::file_time_type> aged;
    for (const Entry& entry : entries) {
        fs::last_write_time(file(entry.name), long_ago());
        aged[entry.name] = fs::last_write_time(file(entry.name));
    }
    expect_probe_ran(run(exe));
    EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));
    for (const Entry& entry : entries) {
        // An empty file has no checksum, so it never counts as current.
        if (entry.content.empty())
            EXPECT_NE(fs::last_write_time(file(entry.name)), aged[entry.name]) << entry.name;
        else
            EXPECT_EQ(fs::last_write_time(file(entry.name)), aged[entry.name]) << entry.name;
    }
}

TEST_P(Unpack, RewritesWhatDiffersAndLeavesEverythingElseAlone) {
    const std::string text = text_bytes(5000, 4);
    const std::string data = random_bytes(40000, 5);
    const struct {
        const char* name;
        std::string archived;
        // Left in the target folder before the start; none: absent.
        std::optional<std::string> before;
    } cases[] = {
        // The first entry is current and skipped; it is started all the same.
        {"probe.exe", probe_bytes(), probe_bytes()},
        {"current.txt", text, text},
        {"bin\\current.dll", data, data},
        {"same-size.txt", text, text_bytes(5000, 6)},
        {"one-bit.bin", data,
         [&] {
             std::string flipped = data;
             flipped[20000] ^= 1;
             return flipped;
         }()},
        {"shorter-before.bin", data, data.substr(0, 39999)},
        {"longer-before.bin", data, data + "x"},
        {"empty-before.txt", text, ""},
        {"empty-now.txt", "", text},
        {"empty-both.txt", "", ""},
        {"missing.txt", text, std::nullopt},
        {"new\\chain\\of\\folders\\file.txt", text, std::nullopt},
    };
    // Files and folders the archive does not name.
    const Tree foreign = {
        {"foreign.txt", "mine"},
        {"bin/foreign.dll", "also mine"},
        {"other/inner/note.txt", "kept"},
        {"empty-folder/", ""},
    };

    std::vector<Entry> entries;
    Tree expected = foreign;
    std::map<std::string, fs::file_time_type> aged;
    for (const auto& c : cases) {
        entries.push_back({c.name, c.archived});
        std::string relative = c.name;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        expected[relative] = c.archived;
        if (c.before) {
            fs::create_directories(file(c.name).parent_path());
            write_file(file(c.name), *c.before);
        }
    }
    for (const auto& [name, content] : foreign) {
        const fs::path path = target_dir() / name;
        fs::create_directories(path.parent_path());
        if (name.back() != '/')
            write_file(path, content);
    }
    for (const auto& item : fs::recursive_directory_iterator(target_dir())) {
        fs::last_write_time(item.path(), long_ago());
        aged[item.path().lexically_relative(target_dir()).generic_string()] =
            fs::last_write_time(item.path());
    }

    expect_probe_ran(run(bootstrap_for(entries)));
    EXPECT_TRUE(tree_matches(target_dir(), expected));
    for (const auto& c : cases) {
        const bool current = c.before == c.archived && !c.archived.empty();
        std::string relative = c.name;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        if (current)
            EXPECT_EQ(fs::last_write_time(file(c.name)), aged[relative]) << c.name;
        else if (c.before)
            EXPECT_NE(fs::last_write_time(file(c.name)), aged[relative]) << c.name;
    }
    for (const char* untouched : {"foreign.txt", "bin/foreign.dll", "other/inner/note.txt",
                                  "other/inner", "empty-folder"}) {
        EXPECT_EQ(fs::last_write_time(target_dir() / untouched), aged[untouched]) << untouched;
    }
}

TEST_P(Unpack, LaterDuplicateWinsAndTheFirstEntryIsStarted) {
    const std::string probe_with_tail = probe_bytes() + "bytes after the image";
    const std::vector<Entry> entries = {
        {"app\\probe.exe", probe_bytes()},
        {"dup.txt", "first version"},
        {"other\\probe.exe", probe_bytes()},
        // Windows opens the existing file whatever the case of the name.
        {"DUP.TXT", "second, longer version"},
        {"same.txt", "same"},
        {"same.txt", "same"},
        {"app\\probe.exe", probe_with_tail},
    };
    const RunResult result = run(bootstrap_for(entries));
    expect_probe_ran(result, "app\\probe.exe");
    EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));
    EXPECT_EQ(read_file(file("app\\probe.exe")), probe_with_tail);
    EXPECT_EQ(read_file(file("dup.txt")), "second, longer version");
}

// ---------------------------------------------------------------- failures

TEST_P(Unpack, FileHeldWithoutReadSharingFailsToOpenForWriting) {
    const std::vector<Entry> entries = {
        {"probe.exe", probe_bytes()},
        {"data\\held.bin", random_bytes(30000, 7)},
        {"after.txt", "after the held file"},
    };
    const fs::path exe = bootstrap_for(entries);
    const fs::path release = dir() / "release";
    const fs::path first_report = dir() / "first-report.txt";
    const std::string held = target_spec() + "\\data\\held.bin";

    // A first instance whose application holds one of the archived files without sharing.
    WindowsProcess first({.program = exe,
                          .environment = {probe_report_variable(first_report),
                                          {"PROBE_HOLD_FILE", held},
                                          {"PROBE_WAIT_FOR", windows_path(release)},
                                          {"PROBE_EXIT_CODE", std::to_string(probe_code)}}});
    e2e::wait_while_running(
        first, [&] { return fs::exists(first_report); }, "the first instance's report");
    ASSERT_EQ(read_probe_report(first_report).hold_file_opened, true);
    fs::remove(file("after.txt"));

    // The held file cannot be checksummed, so the second start tries to write it.
    const RunResult second = run(exe);
    EXPECT_EQ(second.exit_code, 2u);
    EXPECT_EQ(second.err, "Error, failed to open '" + held + "' for writing.\r\n");
    EXPECT_EQ(second.out, "");
    EXPECT_FALSE(fs::exists(report_path())) << "the probe was started";
    EXPECT_FALSE(fs::exists(file("after.txt"))) << "unpacking went on after the failure";

    write_file(release, "");
    EXPECT_EQ(first.wait().exit_code, probe_code);
    // Released, the file is current again and the next start goes through.
    expect_probe_ran(run(exe));
    EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));
}

// The composed path is the target folder, "\" and the name; the target folder is made long
// enough for names of at most 1023 units to reach the 4096-unit buffer. Two limits of Wine
// shape the test. It resolves Z: through $WINEPREFIX/dosdevices/z:, so no file whose Windows
// path has 4095 units can be opened by that name on Linux (PATH_MAX is 4096 bytes): the names
// pad with "." components, which the bootstrap composes, bounds and hands over whole and the
// system drops before it looks for the file. And Wine 8's CreateProcessW cannot start a
// program whose path is longer than 260 units (at 600 units it fails with error 2, from 1100
// on it overruns its own stack), so no child is started from this folder: the bootstrap's
// command line is made too long for the child's, which ends the run through abort after
// unpacking and before the launch. An entry after the long one shows that unpacking went on.
TEST_P(Unpack, ComposedPathOf4095UnitsIsWrittenAndOf4096Aborts) {
    BuildOptions options = this->options();
    const size_t folder_length = 3100;
    options.target_spec += "\\" + components(folder_length - options.target_spec.size() - 1, 'd');
    ASSERT_EQ(options.target_spec.size(), folder_length);
    const fs::path folder = host_path(options.target_spec);
    const std::string subfolder(190, 's');
    const std::string too_long_for_the_child = "b " + std::string(32760, 'a');

    for (const size_t composed : {4095, 4096}) {
        SCOPED_TRACE(composed);
        fs::remove_all(target_dir());
        const std::string file_name = "file-" + std::to_string(composed) + ".txt";
        std::string name = subfolder;
        while (folder_length + 1 + name.size() + 3 + file_name.size() <= composed)
            name += "\\.";
        name += "\\" + file_name;
        name.insert(subfolder.size(), composed - folder_length - 1 - name.size(), 's');
        ASSERT_EQ(folder_length + 1 + name.size(), composed);
        ASSERT_LE(name.size(), 1023u);

        const std::string content = "at " + std::to_string(composed) + " units";
        const fs::path exe = build_bootstrap(
            make_container({{"first.txt", "first"}, {name, content}, {"after.txt", "after"}}),
            options);
        const RunResult result =
            run_windows({.program = exe, .command_line = too_long_for_the_child});
        EXPECT_EQ(result.exit_code, 3u) << result.out << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(folder / "first.txt"), "first");
        const fs::path written = folder / name.substr(0, name.find('\\')) / file_name;
        if (composed == 4095) {
            EXPECT_TRUE(fs::exists(written) && read_file(written) == content) << written;
            EXPECT_TRUE(fs::exists(folder / "after.txt"));
        } else {
            EXPECT_FALSE(fs::exists(written.parent_path()));
            EXPECT_FALSE(fs::exists(folder / "after.txt"));
        }
    }
}

TEST_P(Unpack, NamesOfMoreThan1023UnitsAreUndecodable) {
    // The last component begins with "ü", two bytes but one unit.
    auto name_of = [](size_t units) { return components(units - 2, 'n') + "\\\xc3\xbc"; };
    const struct {
        size_t units;
        bool accepted;
    } cases[] = {{1023, true}, {1024, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.units);
        fs::remove_all(target_dir());
        const std::vector<Entry> entries = {{"probe.exe", probe_bytes()},
                                            {name_of(c.units), "deep"}};
        const RunResult result = run(bootstrap_for(entries));
        if (c.accepted) {
            expect_probe_ran(result);
            EXPECT_TRUE(tree_matches(target_dir(), tree_of(entries)));
        } else {
            EXPECT_EQ(result.exit_code, 2u);
            EXPECT_EQ(result.out, decode_error);
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(tree_matches(target_dir(), tree_of({entries[0]})));
        }
    }
}

// A name with a component of dots would write above the target directory: only a damaged
// payload holds one, and it is reported as such where it is met.
TEST_P(Unpack, NamesThatClimbOutOfTheTargetAreUndecodable) {
    for (const char* name : {"..\\escape.txt", "sub\\..\\..\\escape.txt", "sub/../../escape.txt",
                             "sub\\.. \\..\\escape.txt", "...\\escape.txt"}) {
        SCOPED_TRACE(name);
        fs::remove_all(target_dir());
        const std::vector<Entry> entries = {
            {"probe.exe", probe_bytes()}, {"sub\\ok.txt", "ok"}, {name, "out"}, {"after.txt", "x"}};
        const RunResult result = run(bootstrap_for(entries));
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, decode_error);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(tree_matches(target_dir(), tree_of({entries[0], entries[1]})));
        EXPECT_FALSE(fs::exists(dir() / "escape.txt"));
        EXPECT_FALSE(fs::exists(dir().parent_path() / "escape.txt"));
    }
}

TEST_P(Unpack, ArchiveOfOnlyTheTerminatorWritesNothingAndLaunchesNothing) {
    const RunResult result = run(bootstrap_for({}));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(result.err, match,
                                 std::regex(R"(Error, couldn't launch child \(\[Error (\d+)\] )"
                                            R"(([^\r\n]+)\)\r\n)")))
        << result.err;
    if (!match.empty()) {
        EXPECT_NE(match[1], "0");
        EXPECT_NE(match[2], "(null)");
    }
    EXPECT_FALSE(fs::exists(target_dir()));
}

INSTANTIATE_TEST_SUITE_P(Starts, Unpack, testing::Bool(), [](const auto& info) {
    return info.param ? "WithEntryIndex" : "WholeStream";
});

} // namespace
