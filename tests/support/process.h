#pragma once
// Runs a program as a separate process with a chosen command line and environment,
// captures what it writes and reports its full 32-bit exit code. Used by the test driver
// (and so by every host end-to-end test) and directly by Windows-side tests.
#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct EnvironmentChange {
    std::wstring name;
    // No value removes the variable.
    std::optional<std::wstring> value;
};

struct ProcessOptions {
    // Passed to CreateProcessW as the application name; empty lets the system find the
    // program from the command line.
    std::wstring application;
    // The exact command line the child gets from GetCommandLineW.
    std::wstring command_line;
    // Applied to this process's environment, names compared without regard to case.
    std::vector<EnvironmentChange> environment;
    // Empty: the child starts in this process's current directory.
    std::wstring current_directory;
    DWORD timeout_ms = INFINITE;
    // Standard input: the NUL device, or a pipe whose writing end is closed at once, after
    // stdin_text (at most a few KiB) has been written into it.
    bool stdin_pipe = false;
    std::string stdin_text;
    // The child gets no standard output or error handle at all (null), as a program started
    // from Explorer; its output is then not captured.
    bool no_stdout = false;
    bool no_stderr = false;
    // Leave the process out of a job of its own: what it leaves running when it ends keeps
    // running (and may keep its output open past the grace period).
    bool no_job = false;
    // Terminate the process once this file exists (polled every 20 ms).
    std::wstring terminate_when;
    // Told "started", "ended" and "output closed" as the run gets there, so that a caller
    // watching from outside can tell where a run that never returns is held up.
    std::function<void(const char*)> on_stage;
};

struct ProcessResult {
    // False when CreateProcessW failed; error then holds GetLastError.
    bool started = false;
    DWORD error = 0;
    DWORD process_id = 0;
    // Set when the time-out ended the process; exit_code is then the termination code.
    bool timed_out = false;
    DWORD exit_code = 0;
    std::string out;
    std::string err;
    // Some process outside the job still held an output pipe when everything in the job
    // had ended; the reads were cancelled (nothing written from the job is lost by that).
    bool output_held = false;
};

// Exit code given to a process ended by the time-out.
constexpr DWORD timeout_exit_code = ERROR_TIMEOUT;
// Exit code given to a process ended because the terminate_when file appeared.
constexpr DWORD terminated_exit_code = 0x7E7E;

// Waits for the process and for both output pipes. The process runs in a job of its own:
// whatever it started and left running is ended once it has exited or timed out, so that
// no stray process holds the pipes open; a pipe that still does not close then (held by a
// process the job does not reach) is given up after a grace period.
ProcessResult run_process(const ProcessOptions& options);

// Full path of the running executable, and its directory without a trailing backslash.
std::wstring module_path();
std::wstring module_directory();

} // namespace test_support
