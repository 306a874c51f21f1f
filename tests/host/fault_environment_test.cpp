// Bad surroundings: the target directory or a folder in it blocked by a file, a temporary
// directory where the splash feedback file cannot be created, a MORLIX_ONEFILE_PARENT that
// holds no process id, and a command line at its 32766-character limit.
#include "fault_common.h"

namespace {

using namespace fault;

const std::vector<Entry>& entries() {
    static const std::vector<Entry> all{
        {"probe.exe", probe_bytes()},
        {"readme.txt", text_bytes(3000, 71)},
        {"lib\\a.dll", random_bytes(50000, 72)},
        {"lib\\b.dll", random_bytes(20000, 73)},
    };
    return all;
}

class EnvironmentTest : public EndToEndTest, public testing::WithParamInterface<Variant> {
  protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        exe = build_bootstrap(make_container(entries()), beside_program_build(GetParam()));
    }

    fs::path exe;
};

// Something that is not a directory where the unpacker needs one, or a directory where it
// needs a file: the open error names the file that could not be written, exit code 2, and
// the obstacle and every file written before it are left as they are.
TEST_P(EnvironmentTest, BlockedPaths) {
    Summary summary("target directory or a folder in it blocked", GetParam().name);
    struct Blocked {
        std::string label;
        // Relative to the case folder; a trailing "/" makes a directory.
        std::string obstacle;
        std::string refused;
        std::vector<std::string> written;
    };
    const std::vector<Blocked> table{
        {"target directory is a file", "target", "probe.exe", {}},
        {"folder lib is a file", "target/lib", "lib\\a.dll", {"probe.exe", "readme.txt"}},
        {"file lib\\a.dll is a folder",
         "target/lib/a.dll/",
         "lib\\a.dll",
         {"probe.exe", "readme.txt"}},
    };
    std::vector<CaseDir> cases;
    std::vector<Command> commands;
    for (size_t i = 0; i < table.size(); ++i) {
        cases.push_back(make_case(dir(), "case" + std::to_string(i), exe));
        const fs::path obstacle = cases.back().dir / table[i].obstacle;
        if (table[i].obstacle.ends_with("/")) {
            fs::create_directories(obstacle);
        } else {
            fs::create_directories(obstacle.parent_path());
            write_file(obstacle, "obstacle");
        }
        commands.push_back(probe_command(cases.back()));
    }
    const std::vector<RunResult> results = run_batch(commands);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].label);
        const RunResult& run = results[i];
        const std::string message =
            open_error(windows_path(cases[i].target()) + "\\" + table[i].refused);
        EXPECT_EQ(run.exit_code, 2u);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, message);
        EXPECT_TRUE(nothing_outside_target(cases[i]));
        Tree expected;
        for (const Entry& entry : entries())
            for (const std::string& name : table[i].written)
                if (entry.name == name)
                    expected[name] = entry.content;
        if (table[i].obstacle.ends_with("/"))
            expected[table[i].obstacle.substr(std::string("target/").size())] = "";
        else if (table[i].obstacle != "target")
            expected[table[i].obstacle.substr(std::string("target/").size())] = "obstacle";
        if (table[i].obstacle == "target")
            EXPECT_EQ(read_file(cases[i].target()), "obstacle");
        else
            EXPECT_TRUE(tree_matches(cases[i].target(), expected));
        summary.count(run.exit_code == 2 && run.err == message ? "open error naming the file"
                                                               : "unexpected");
    }
}

// What the caller hands over plays no part in unpacking: these run with the default build.
class CallerEnvironmentTest : public EnvironmentTest {};

// The splash feedback file cannot be created: the start goes on, the child runs, and the
// splash is taken down at the first poll.
TEST_P(CallerEnvironmentTest, UnusableTemporaryDirectory) {
    Summary summary("TMP and TEMP unusable (splash feedback file not creatable)", GetParam().name);
    write_file(dir() / "plain-file", "");
    const std::vector<std::pair<std::string, fs::path>> table{
        {"missing directory", dir() / "no-such-directory"},
        {"below a regular file", dir() / "plain-file" / "temp"},
    };
    std::vector<CaseDir> cases;
    std::vector<Command> commands;
    for (size_t i = 0; i < table.size(); ++i) {
        cases.push_back(make_case(dir(), "case" + std::to_string(i), exe));
        const std::string temp = windows_path(table[i].second);
        commands.push_back(probe_command(cases.back(), {{"TMP", temp}, {"TEMP", temp}}));
    }
    const std::vector<RunResult> results = run_batch(commands);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].first);
        EXPECT_EQ(results[i].exit_code, probe_code) << results[i].out << results[i].err;
        EXPECT_EQ(results[i].out + results[i].err, "");
        EXPECT_TRUE(tree_matches(cases[i].target(), tree_of(entries())));
        const ProbeReport report = read_probe_report(cases[i].report());
        EXPECT_TRUE(report.splash_feedback_path.starts_with(windows_path(table[i].second) + "\\"))
            << report.splash_feedback_path;
        EXPECT_FALSE(report.splash_feedback_present);
        EXPECT_FALSE(fs::exists(table[i].second));
        summary.count(results[i].exit_code == probe_code ? "started without feedback file"
                                                         : "failed");
    }
}

// Whatever the caller's environment says, the child sees the bootstrap's own process id.
TEST_P(CallerEnvironmentTest, InvalidParentVariable) {
    Summary summary("MORLIX_ONEFILE_PARENT invalid in the caller's environment", GetParam().name);
    const std::vector<std::string> values{
        "", "abc", "-5", "99999999999999999999999", "12 34", "\xef\xbc\x91", "0x10", "%PID%"};
    std::vector<CaseDir> cases;
    std::vector<Command> commands;
    for (size_t i = 0; i < values.size(); ++i) {
        cases.push_back(make_case(dir(), "case" + std::to_string(i), exe));
        commands.push_back(probe_command(cases.back(), {{"MORLIX_ONEFILE_PARENT", values[i]}}));
    }
    const std::vector<RunResult> results = run_batch(commands);
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE("MORLIX_ONEFILE_PARENT='" + values[i] + "'");
        EXPECT_EQ(results[i].exit_code, probe_code) << results[i].out << results[i].err;
        EXPECT_EQ(results[i].out + results[i].err, "");
        const ProbeReport report = read_probe_report(cases[i].report());
        EXPECT_EQ(report.env("MORLIX_ONEFILE_PARENT"), std::to_string(report.parent_pid));
        EXPECT_TRUE(report.splash_feedback_path.ends_with(
            "\\onefile_" + std::to_string(report.parent_pid) + "_splash_feedback.tmp"));
        EXPECT_TRUE(tree_matches(cases[i].target(), tree_of(entries())));
        summary.count(results[i].exit_code == probe_code ? "started, overwritten with own pid"
                                                         : "failed");
    }
}

// The longest command line the bootstrap hands over arrives whole: CreateProcessW takes
// 32766 characters and the terminator (Wine drops what is past that without an error).
// (Lines beyond it, which end in abort, are covered by the launch tests.)
TEST_P(CallerEnvironmentTest, CommandLineAtTheLimit) {
    Summary summary("command line of 32766 characters (the most CreateProcessW takes)",
                    GetParam().name);
    constexpr size_t limit = 32766;
    const CaseDir c = make_case(dir(), "case", exe);
    std::vector<std::string> arguments;
    // The child's command line starts with the bootstrap's path in quotation marks.
    size_t length = windows_path(c.exe()).size() + 2;
    while (length + 1 + 100 <= limit) {
        arguments.push_back(std::string(99, static_cast<char>('a' + arguments.size() % 26)) +
                            "\xc3\xa9");
        length += 1 + 100;
    }
    arguments.push_back(std::string(limit - length - 1, 'z'));
    Command command = probe_command(c);
    command.arguments = arguments;
    const RunResult at_limit = run_windows(command);
    EXPECT_EQ(at_limit.exit_code, probe_code) << at_limit.out << at_limit.err;
    const ProbeReport report = read_probe_report(c.report());
    EXPECT_EQ(test_support::utf16_from_utf8<char16_t>(report.command_line).size(), limit);
    std::vector<std::string> expected{windows_path(c.exe())};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(report.argv, expected);
    summary.count(at_limit.exit_code == probe_code && report.argv == expected
                      ? "every argument arrived"
                      : "failed");
}

INSTANTIATE_TEST_SUITE_P(fault, EnvironmentTest, testing::ValuesIn(variants()), variant_name);
INSTANTIATE_TEST_SUITE_P(fault, CallerEnvironmentTest, testing::Values(variants().front()),
                         variant_name);

} // namespace
