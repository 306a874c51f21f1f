// The run-time options of onefile-build end to end, with real processes under Wine:
// --console (a console program whose standard handles, console and control events the
// application shares), --error-dialog (a failed start with nowhere to print shows its
// message in a box) and --kill-child-on-exit (the application and what it starts end with
// the bootstrap). The probe child reports what it received; Windows-side helpers make a
// console and send it Ctrl+C (onefile-console-driver) and read and close message boxes
// (onefile-window-finder).
#include "e2e_support.h"
#include "harness.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>

namespace {

using namespace harness;
using namespace std::chrono_literals;

constexpr uint32_t probe_code = 0x1A0C;
// The code the driver gives a program it terminates on request (terminate_when).
constexpr uint32_t terminated_code = 0x7E7E;
// What the bootstrap gives an application that outlived the grace after Ctrl+C.
constexpr uint32_t control_c_exit = 0xC000013A;

class Options : public EndToEndTest {
  protected:
    // A bootstrap around the probe, built for target_dir() with these onefile-build options.
    fs::path build(const std::vector<std::string>& arguments) {
        BuildOptions options = build_options();
        options.extra_arguments = arguments;
        return build_bootstrap(make_container({Entry{"probe.exe", probe_bytes()}}), options);
    }

    // A copy of a built bootstrap under a name of this test's own (the build cache's names
    // are digests).
    fs::path named_copy(const fs::path& built, const std::string& name) {
        const fs::path copy = dir() / name;
        fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    std::string windows(const std::string& name) const {
        return windows_path(dir() / name);
    }
};

std::map<std::string, std::string> fields_of(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (const auto& field :
         test_support::parse_fields(text).value_or(std::vector<test_support::Field>{}))
        fields[field.key] = field.value;
    return fields;
}

// ---------------------------------------------------------------- --console

TEST_F(Options, ConsoleImageHasSubsystemThreeAndAGuiImageTwo) {
    const auto subsystem = [](const fs::path& exe) {
        const HostResult dump = run_host({"x86_64-w64-mingw32-objdump", "-p", exe.string()});
        EXPECT_EQ(dump.status, 0) << dump.err;
        const size_t at = dump.out.find("\nSubsystem\t");
        return at == std::string::npos
                   ? std::string("(none)")
                   : dump.out.substr(at + 1, dump.out.find('\n', at + 1) - at - 1);
    };
    EXPECT_EQ(subsystem(build({"--console"})), "Subsystem\t\t00000003\t(Windows CUI)");
    EXPECT_EQ(subsystem(build({})), "Subsystem\t\t00000002\t(Windows GUI)");
}

TEST_F(Options, ConsoleImageOnPipesPassesInputOutputAndExitCode) {
    Command command{.program = build({"--console"})};
    command.stdin_pipe = true;
    command.stdin_text = "first line\nsecond line\n";
    command.environment = {{"PROBE_ECHO_STDIN", "1"},
                           {"PROBE_STDERR", "to standard error"},
                           {"PROBE_EXIT_CODE", "0x80001234"},
                           {"MORLIX_SPLASH_SCREEN", "0"}};
    const RunResult result = run_with_probe(command);
    EXPECT_EQ(result.exit_code, 0x80001234u) << result.out << result.err;
    EXPECT_EQ(result.out, "first line\nsecond line\n");
    EXPECT_EQ(result.err, "to standard error");
    const ProbeReport report = read_probe_report(report_path());
    EXPECT_EQ(report.stdin_type, "pipe");
    EXPECT_EQ(report.stdout_type, "pipe");
    EXPECT_EQ(report.stderr_type, "pipe");
}

// The console driver makes a console, starts the console image on it and sends Ctrl+C to
// every process there once the probe has its handler in place (its report is written after
// that).
std::map<std::string, std::string> send_control_c(const fs::path& exe, const fs::path& report,
                                                  std::vector<EnvChange> environment) {
    environment.push_back(probe_report_variable(report));
    environment.push_back({"PROBE_SLEEP_MS", "60000"});
    environment.push_back({"MORLIX_SPLASH_SCREEN", "0"});
    fs::remove(report);
    const RunResult result =
        run_windows({.program = console_driver_exe(),
                     .arguments = {windows_path(report), "c", windows_path(exe)},
                     .environment = environment,
                     .timeout_ms = 180000});
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
    auto fields = fields_of(result.out);
    EXPECT_EQ(fields["generated"], "1") << "error " << fields["generate_error"];
    EXPECT_EQ(fields["timed_out"], "0");
    return fields;
}

TEST_F(Options, CtrlCHandledByTheApplicationEndsTheBootstrapWithTheApplicationsCode) {
    const fs::path exe = named_copy(build({"--console"}), "tool.exe");
    auto fields = send_control_c(exe, report_path(), {{"PROBE_CTRL", "exit:0x2A2B"}});
    EXPECT_EQ(fields["exit_code"], std::to_string(0x2A2Bu));
    EXPECT_LT(std::stoul(fields["elapsed_ms"]), 4000u) << "the application ended by itself";
}

TEST_F(Options, CtrlCIgnoredByTheApplicationEndsItAfterTheGrace) {
    const fs::path exe = named_copy(build({"--console"}), "tool.exe");
    auto fields = send_control_c(exe, report_path(), {{"PROBE_CTRL", "ignore"}});
    EXPECT_EQ(fields["exit_code"], std::to_string(control_c_exit));
    const unsigned long elapsed = std::stoul(fields["elapsed_ms"]);
    EXPECT_GE(elapsed, 4900u);
    EXPECT_LT(elapsed, 15000u);
}

// ---------------------------------------------------------------- --error-dialog

// A start that cannot write its main file: a folder stands at its name.
class ErrorDialog : public Options {
  protected:
    void SetUp() override {
        Options::SetUp();
        fs::create_directories(target_dir() / "probe.exe");
    }

    std::string message() const {
        return "Error, failed to open '" + target_spec() + "\\probe.exe' for writing.";
    }

    // Starts exe with no standard handles and looks for a window of that title meanwhile:
    // the start's result, and the window finder's, whose output holds the box's text.
    std::pair<RunResult, RunResult> start_and_find_box(const fs::path& exe,
                                                       const std::string& title) {
        RunResult finder;
        const RunResult result =
            run_windows({.program = exe, .timeout_ms = 60000, .no_stdout = true, .no_stderr = true},
                        [&](WindowsProcess&) {
                            finder = run_windows(
                                {.program = window_finder_exe(), .arguments = {title, "30000"}});
                        });
        return {result, finder};
    }
};

TEST_F(ErrorDialog, WithoutStandardErrorTheMessageIsShownInABoxTitledWithTheProductName) {
    const fs::path exe =
        named_copy(build({"--error-dialog", "--product-name", "Dialog Test Product"}), "game.exe");
    const auto [result, finder] = start_and_find_box(exe, "Dialog Test Product");
    EXPECT_EQ(finder.exit_code, 0u) << "no window titled Dialog Test Product: " << finder.out;
    auto fields = fields_of(finder.out);
    EXPECT_EQ(fields["text"], message()) << finder.out;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 2u);
}

TEST_F(ErrorDialog, WithoutAProductNameTheBoxIsTitledWithTheFileName) {
    const fs::path exe = named_copy(build({"--error-dialog"}), "Named Tool.exe");
    const auto [result, finder] = start_and_find_box(exe, "Named Tool.exe");
    EXPECT_EQ(finder.exit_code, 0u) << finder.out;
    EXPECT_EQ(fields_of(finder.out)["text"], message());
    EXPECT_EQ(result.exit_code, 2u);
}

// With a usable standard error the message goes there and nothing waits for a click: a box
// would hold the start until the time-out.
TEST_F(ErrorDialog, WithStandardErrorTheMessageGoesThereAndNoBoxAppears) {
    const fs::path exe = build({"--error-dialog", "--product-name", "Dialog Test Product"});
    const RunResult result = run_windows({.program = exe, .timeout_ms = 30000, .no_stdout = true});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, message() + "\r\n");
}

TEST_F(ErrorDialog, WithoutTheOptionNoBoxAppears) {
    const fs::path exe = build({"--product-name", "Dialog Test Product"});
    const RunResult result =
        run_windows({.program = exe, .timeout_ms = 30000, .no_stdout = true, .no_stderr = true});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 2u);
}

// ---------------------------------------------------------------- --kill-child-on-exit

// Whether the probe that rewrites this file every 50 ms still runs.
bool beating(const fs::path& heartbeat) {
    const std::string before = read_file(heartbeat);
    std::this_thread::sleep_for(1s);
    return read_file(heartbeat) != before;
}

// Whether the beat stops within the time.
bool stops_within(const fs::path& heartbeat, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
        if (!beating(heartbeat))
            return true;
    return false;
}

class KillChild : public Options {
  protected:
    struct Outcome {
        bool child_alive = false;
        bool grandchild_alive = false;
    };

    // Starts the bootstrap outside any job of the driver's, with the probe child starting a
    // grandchild (plain or breakaway); once both beat, the driver terminates the bootstrap.
    // Then tells which of the two still beat a few seconds later, and lets them end.
    Outcome terminate_bootstrap(const std::vector<std::string>& arguments,
                                const std::string& grandchild) {
        const fs::path child_beat = dir() / "child.beat";
        const fs::path grandchild_beat = dir() / "grandchild.beat";
        const fs::path kill = dir() / "kill";
        const fs::path release = dir() / "release";
        Command command{.program = build(arguments)};
        command.no_job = true;
        command.terminate_when = kill;
        command.environment = {{"PROBE_HEARTBEAT", windows_path(child_beat)},
                               {"PROBE_GRANDCHILD", grandchild},
                               {"PROBE_GRANDCHILD_HEARTBEAT", windows_path(grandchild_beat)},
                               {"PROBE_WAIT_FOR", windows_path(release)},
                               {"MORLIX_SPLASH_SCREEN", "0"}};
        const RunResult result = run_windows(command, [&](WindowsProcess& process) {
            e2e::wait_while_running(
                process,
                [&] {
                    return fs::exists(child_beat) && fs::exists(grandchild_beat) &&
                           fs::file_size(grandchild_beat) > 0;
                },
                "the child and the grandchild to run");
            write_file(kill, "");
        });
        EXPECT_EQ(result.exit_code, terminated_code) << result.out << result.err;
        Outcome outcome;
        outcome.child_alive = !stops_within(child_beat, 5s);
        outcome.grandchild_alive = !stops_within(grandchild_beat, 5s);
        write_file(release, "");
        EXPECT_TRUE(stops_within(child_beat, 20s)) << "the child did not end when released";
        EXPECT_TRUE(stops_within(grandchild_beat, 20s))
            << "the grandchild did not end when released";
        return outcome;
    }
};

TEST_F(KillChild, WithTheOptionChildAndGrandchildEndWithTheBootstrap) {
    const Outcome outcome = terminate_bootstrap({"--kill-child-on-exit"}, "plain");
    EXPECT_FALSE(outcome.child_alive);
    EXPECT_FALSE(outcome.grandchild_alive);
}

TEST_F(KillChild, WithoutTheOptionChildAndGrandchildOutliveTheBootstrap) {
    const Outcome outcome = terminate_bootstrap({}, "plain");
    EXPECT_TRUE(outcome.child_alive);
    EXPECT_TRUE(outcome.grandchild_alive);
}

TEST_F(KillChild, AGrandchildStartedWithBreakawayOutlivesTheBootstrap) {
    const Outcome outcome = terminate_bootstrap({"--kill-child-on-exit"}, "breakaway");
    EXPECT_FALSE(outcome.child_alive);
    EXPECT_TRUE(outcome.grandchild_alive);
}

// The driver runs every other start in a job of its own, which allows no breakaway: the
// bootstrap's job is nested in it where the system allows that, and the start goes on
// without it where not. Either way the application runs and its code comes back.
TEST_F(KillChild, InsideAJobTheStartGoesOn) {
    Command command{.program = build({"--kill-child-on-exit"})};
    command.environment = {{"PROBE_EXIT_CODE", std::to_string(probe_code)},
                           {"MORLIX_SPLASH_SCREEN", "0"}};
    const RunResult result = run_with_probe(command);
    EXPECT_EQ(result.exit_code, probe_code) << result.err;
    EXPECT_TRUE(fs::exists(report_path()));
}

} // namespace
