// Child launch end to end: a real bootstrap started under Wine with exact command lines and
// environments, and the probe child reporting what it received: its command line and
// arguments, its environment, its current directory, its standard handles. The bootstrap's
// exit code is read in full through the test driver.
#include "harness.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace {

using namespace harness;
using test_support::quote_argument;

constexpr uint32_t probe_code = 0x1A0C;

class Launch : public EndToEndTest {
  protected:
    // One bootstrap for the whole test, unpacked on its first start.
    const fs::path& bootstrap() {
        if (exe.empty())
            exe = build_probe_bootstrap();
        return exe;
    }

    // A copy of the bootstrap at dir()/relative.
    fs::path bootstrap_copy(const std::string& relative) {
        const fs::path copy = dir() / relative;
        fs::create_directories(copy.parent_path());
        fs::copy_file(bootstrap(), copy);
        return copy;
    }

    // Starts the program with the exact command line; the probe must have run.
    ProbeReport start(Command command) {
        command.environment.push_back({"PROBE_EXIT_CODE", std::to_string(probe_code)});
        const RunResult result = run_with_probe(command);
        last = result;
        if (result.exit_code != probe_code || !fs::exists(report_path()))
            throw std::runtime_error("the probe did not run: exit code " +
                                     std::to_string(result.exit_code) + "\n" + result.out +
                                     result.err);
        return read_probe_report(report_path());
    }

    // The probe started directly with the same arguments, its name quoted or not, as the
    // reference for what a program is given by this command line.
    ProbeReport start_directly(bool quoted_name, const std::string& rest) {
        return start(
            {.program = probe_exe(), .command_line = (quoted_name ? "\"p\"" : "p") + rest});
    }

    // The command line the child gets: the bootstrap's path, quoted, then what followed the
    // program name in the bootstrap's own command line, unchanged.
    static std::string child_line(const fs::path& program, const std::string& rest) {
        return "\"" + windows_path(program) + "\"" + rest;
    }

    RunResult last;

  private:
    fs::path exe;
};

// Both ways a child splits its command line give the same list.
void expect_arguments(const ProbeReport& report, const std::vector<std::string>& expected) {
    auto first_difference = [&](const std::vector<std::string>& actual) {
        const auto [a, b] =
            std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
        std::ostringstream out;
        out << expected.size() << " arguments expected, " << actual.size()
            << " received; first difference at " << (a - expected.begin()) << ": expected \""
            << (a == expected.end() ? "(none)" : *a) << "\", got \""
            << (b == actual.end() ? "(none)" : *b) << "\"";
        return out.str();
    };
    EXPECT_TRUE(report.argv == expected) << "runtime: " << first_difference(report.argv);
    EXPECT_TRUE(report.shell_argv == expected)
        << "CommandLineToArgvW: " << first_difference(report.shell_argv);
}

// ---------------------------------------------------------------- the child's command line

// The arguments after the program's own name, as both ways of splitting give them.
std::vector<std::string> after_first(const std::vector<std::string>& arguments) {
    return std::vector<std::string>(arguments.begin() + std::min<size_t>(1, arguments.size()),
                                    arguments.end());
}

// Every raw command line reaches the child as it reaches the same program started directly:
// empty arguments, runs of quotation marks (which the system's and the runtime's splitting
// read differently), tabs and trailing spaces included.
TEST_F(Launch, RawCommandLinesReachTheChildAsInADirectStart) {
    const fs::path plain = bootstrap_copy("b.exe");
    const fs::path spaced = bootstrap_copy("with space/b.exe");
    const struct {
        const fs::path* program;
        // How the program is named at the start of the line.
        std::string name;
        // What follows the name.
        std::string rest;
    } cases[] = {
        {&plain, "b", ""},
        {&spaced, "\"with space\\b\"", ""},
        {&spaced, "\"with space\\b\"", " \"a b\" c"},
        {&plain, "b", " --name \"\" --flag"},
        {&plain, "b", " \"a\"\"b\" c"},
        {&plain, "b", " \"\"\" x"},
        {&plain, "b", " a\tb\t\tc"},
        {&plain, "b", "\ttab-separated"},
        {&plain, "b", " trailing space "},
        {&plain, "b", " x  \"\"  y"},
        {&plain, "b", " C:\\dir\\ \"a b\\\\\" a\\\"b"},
        {&plain, "b", " \"\" \"\""},
        // Quoted parts anywhere in the program's name hide its spaces, and text right after
        // a closing quote still belongs to the name, as the C runtime reads it.
        {&spaced, "\"with space\\b\"glued", ""},
        {&spaced, "with\" space\"\\b", " a b"},
        {&spaced, "\"with \"space\\b", " a b"},
        {&plain, "b", " \xc3\xa9t\xc3\xa9 \"\xe4\xb8\xad \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + c.rest);
        const ProbeReport report =
            start({.program = *c.program, .command_line = c.name + c.rest, .cwd = dir()});
        EXPECT_EQ(report.command_line, child_line(*c.program, c.rest));
        const ProbeReport direct = start_directly(c.name.starts_with('"'), c.rest);
        // The runtime reads text right after the closing quote as part of the program name.
        if (c.rest.empty() || c.rest[0] == ' ' || c.rest[0] == '\t')
            EXPECT_EQ(report.argv.at(0), windows_path(*c.program));
        EXPECT_EQ(report.shell_argv.at(0), windows_path(*c.program));
        EXPECT_EQ(after_first(report.argv), after_first(direct.argv));
        EXPECT_EQ(after_first(report.shell_argv), after_first(direct.shell_argv));
    }
}

// An argument written out in one of the many forms that the Windows rules read back as the
// same text: quotes opened and closed anywhere (never "" inside an argument, which the two
// parsers read differently), backslashes doubled only before a quotation mark.
std::string encode_freely(const std::vector<std::string>& characters, std::mt19937& random) {
    if (characters.empty())
        return "\"\"";
    std::string out;
    bool quoted = false;
    size_t backslashes = 0;
    for (const std::string& c : characters) {
        const bool blank = c == " " || c == "\t" || c == "\n" || c == "\v";
        const bool want = blank || (random() % 4 == 0 ? !quoted : quoted);
        if (want != quoted) {
            out.append(2 * backslashes, '\\');
            backslashes = 0;
            out += '"';
            quoted = want;
        }
        if (c == "\\") {
            ++backslashes;
        } else if (c == "\"") {
            out.append(2 * backslashes + 1, '\\');
            out += '"';
            backslashes = 0;
        } else {
            out.append(backslashes, '\\');
            out += c;
            backslashes = 0;
        }
    }
    out.append(quoted ? 2 * backslashes : backslashes, '\\');
    if (quoted)
        out += '"';
    return out;
}

TEST_F(Launch, RandomArgumentListsReachTheChildUnchanged) {
    // Weighted towards what the quoting has to get right.
    const std::vector<std::string> alphabet = {"a",        "b",
                                               "Z",        "0",
                                               "-",        "/",
                                               ".",        ":",
                                               " ",        " ",
                                               "\t",       "\"",
                                               "\"",       "\\",
                                               "\\",       "\\",
                                               "\\",       "\n",
                                               "\v",       "=",
                                               "\xc3\xa9", "\xe4\xb8\xad",
                                               "\xd0\xb6", "\xf0\x9f\x98\x80"};
    std::mt19937 random(20240611);
    const size_t lists = 400;
    const size_t batch_length = 8000;

    // The lists are started in batches: one command line holds several lists one after the
    // other, which the bootstrap sees as one long list.
    size_t made = 0;
    while (made < lists) {
        const std::string name = random() % 2 ? "b" : "\"" + windows_path(bootstrap()) + "\"";
        std::string typed;
        std::vector<std::string> arguments;
        while (made < lists && typed.size() < batch_length) {
            const size_t count = random() % 9;
            for (size_t i = 0; i < count; ++i) {
                std::vector<std::string> characters(random() % 11);
                for (std::string& c : characters)
                    c = alphabet[random() % alphabet.size()];
                std::string argument;
                for (const std::string& c : characters)
                    argument += c;
                typed.append(1 + random() % 3, random() % 3 ? ' ' : '\t');
                typed +=
                    random() % 2 ? quote_argument(argument) : encode_freely(characters, random);
                arguments.push_back(argument);
            }
            ++made;
        }
        SCOPED_TRACE(name + typed);
        const ProbeReport report = start({.program = bootstrap(), .command_line = name + typed});
        EXPECT_EQ(report.command_line, child_line(bootstrap(), typed));
        std::vector<std::string> expected{windows_path(bootstrap())};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        expect_arguments(report, expected);
        if (HasFailure())
            break;
    }
}

// The child's command line is the bootstrap's quoted path, a space and one long argument.
// CreateProcessW takes at most 32766 characters and its terminator (Wine drops what is
// past that without an error), so the longest line the bootstrap hands over arrives whole
// and one character more ends in abort before anything is started.
TEST_F(Launch, ChildCommandLineOf32766CharactersLaunchesAndOneMoreAborts) {
    const std::string path = "\"" + windows_path(bootstrap()) + "\"";
    for (const size_t length : {32766, 32767}) {
        SCOPED_TRACE(length);
        const std::string argument = std::string(length - path.size() - 2, 'a') + "z";
        const std::string expected = path + " " + argument;
        ASSERT_EQ(expected.size(), length);
        // argv[0] as typed is short, so the bootstrap itself is started with a line that
        // Wine passes on whole.
        const Command command{.program = bootstrap(), .command_line = "b " + argument};
        if (length == 32766) {
            EXPECT_EQ(start(command).command_line, expected);
        } else {
            const RunResult result = run_with_probe(command);
            EXPECT_EQ(result.exit_code, 3u);
            EXPECT_EQ(result.out + result.err, "");
            EXPECT_FALSE(fs::exists(report_path())) << "the probe was started";
        }
    }
}

// ---------------------------------------------------------------- environment

TEST_F(Launch, ChildEnvironmentNamesThisBootstrapAndDropsInheritedMemos) {
    const fs::path plain = bootstrap_copy("b.exe");
    const fs::path spaced = bootstrap_copy("with space/b.exe");
    // What a bootstrap started by another bootstrap's application inherits.
    const std::vector<EnvChange> inherited = {
        {"MORLIX_ONEFILE_START", "133000000000000000"}, {"MORLIX_ONEFILE_TIME_US", "000042"},
        {"MORLIX_ONEFILE_RANDOM", "IQHFT9HQGrI"},       {"MORLIX_ONEFILE_PARENT", "17"},
        {"MORLIX_ONEFILE_DIRECTORY", "C:\\elsewhere"},  {"MORLIX_ORIGINAL_ARGV0", "foreign"},
    };
    const struct {
        const fs::path* program;
        // Relative to dir(); none: the harness's own directory.
        std::optional<std::string> cwd;
        std::string typed;
        std::string argv0;
    } cases[] = {
        {&plain, std::nullopt, "\"" + windows_path(plain) + "\" one", windows_path(plain)},
        // Its base name typed in its own directory.
        {&plain, "", "b one", "b"},
        {&plain, "", "B.EXE one", "B.EXE"},
        {&plain, "", ".\\b one", ".\\b"},
        {&spaced, "", "\"with space\\b\" one", "with space\\b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const ProbeReport report =
            start({.program = *c.program,
                   .command_line = c.typed,
                   .environment = inherited,
                   .cwd = c.cwd ? std::optional(dir() / *c.cwd) : std::nullopt});
        EXPECT_EQ(report.env("MORLIX_ONEFILE_PARENT"), std::to_string(last.process_id));
        EXPECT_EQ(report.parent_pid, last.process_id);
        EXPECT_EQ(report.env("MORLIX_ONEFILE_DIRECTORY"), windows_path(c.program->parent_path()));
        EXPECT_EQ(report.env("MORLIX_ORIGINAL_ARGV0"), c.argv0);
        for (const char* memo :
             {"MORLIX_ONEFILE_START", "MORLIX_ONEFILE_TIME_US", "MORLIX_ONEFILE_RANDOM"})
            EXPECT_EQ(report.env(memo), std::nullopt) << memo;
        expect_arguments(report, {windows_path(*c.program), "one"});
        EXPECT_EQ(report.splash_feedback_path.substr(report.splash_feedback_path.rfind('\\')),
                  "\\onefile_" + std::to_string(last.process_id) + "_splash_feedback.tmp");
        EXPECT_TRUE(report.splash_feedback_present);
    }
}

TEST_F(Launch, ChildRunsWhereTheBootstrapRunsAndWritesThroughItsHandles) {
    const fs::path work = dir() / "work folder \xc3\xa9";
    fs::create_directories(work);
    const std::string out = "to standard output \xc3\xa9\xe4\xb8\xad\n";
    const std::string err = "to standard error\n";
    const ProbeReport report =
        start({.program = bootstrap(),
               .environment = {{"PROBE_STDOUT", out}, {"PROBE_STDERR", err}, {"PROBE_REPEAT", "3"}},
               .cwd = work,
               .stdin_pipe = true});
    EXPECT_EQ(report.cwd, windows_path(work));
    EXPECT_EQ(last.out, out + out + out);
    EXPECT_EQ(last.err, err + err + err);
    EXPECT_EQ(report.stdin_type, "pipe");
    EXPECT_EQ(report.stdout_type, "pipe");
    EXPECT_EQ(report.stderr_type, "pipe");
}

// ---------------------------------------------------------------- a target spec that fails

// An image whose target spec fails at its first keyword (as one that names no folder of
// this system does) reports the spec after the splash has started, rather than ending
// while it makes an empty path absolute. No file is unpacked and no child started.
TEST_F(Launch, TargetSpecFailingAtItsFirstKeywordIsReported) {
    const std::string tail = "\\spec-" + std::string(12, 'x');
    BuildOptions options;
    options.target_spec = "{TEMP}" + tail;
    const fs::path built = build_bootstrap(make_container({{"probe.exe", probe_bytes()}}), options);
    // The build refuses such a spec; only a changed image can carry one.
    std::string image = read_file(built);
    auto utf16 = [](const std::string& ascii) {
        std::string out;
        for (char c : ascii)
            out += std::string{c, '\0'};
        return out;
    };
    const size_t at = image.find(utf16("{TEMP}" + tail));
    ASSERT_NE(at, std::string::npos);
    image.replace(at, utf16("{NOPE}").size(), utf16("{NOPE}"));
    const fs::path exe = dir() / "nope.exe";
    write_file(exe, image);

    const fs::path temp = dir() / "temp";
    fs::create_directories(temp);
    const RunResult result = run_windows({.program = exe,
                                          .environment = {{"TMP", windows_path(temp)},
                                                          {"TEMP", windows_path(temp)},
                                                          {"MORLIX_SPLASH_SCREEN", "off"}}});
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{NOPE}" + tail + "'.\r\n");
    EXPECT_TRUE(fs::exists(
        temp / ("onefile_" + std::to_string(result.process_id) + "_splash_feedback.tmp")))
        << "the splash started before the report";
}

// ---------------------------------------------------------------- exit codes

TEST_F(Launch, ExitCodesPassThroughWhole) {
    for (const uint32_t code : {0u, 1u, 2u, 3u, 259u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        // 259 is also the code of a running process: the bootstrap must still see the end.
        const RunResult result =
            run_with_probe({.program = bootstrap(),
                            .environment = {{"PROBE_EXIT_CODE", std::to_string(code)}},
                            .timeout_ms = 30000});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, code);
        EXPECT_EQ(result.out + result.err, "");
        EXPECT_TRUE(fs::exists(report_path())) << "the probe did not run";
    }
}

} // namespace
