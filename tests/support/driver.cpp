// onefile-test-driver REQUEST: runs one program as the request file describes and writes
// what came back. Under Wine a process's exit status reaches Linux with 8 bits only; this
// driver hands the host tests the full 32-bit code, the captured output and the child's
// process id.
//
// Request (one key=value per line, UTF-8, any key also as key_hex=<hex of its bytes>):
//   application=PATH      optional; absent: CreateProcessW searches the command line
//   command_line=TEXT     the child's exact command line
//   cwd=DIR               optional
//   set=NAME=VALUE        repeatable, applied in order
//   unset=NAME            repeatable
//   stdin=null|pipe       default null
//   stdin_text=TEXT       written into the standard input pipe before it is closed
//   no_stdout=1, no_stderr=1  the child gets no such handle (null), as from Explorer
//   job=none              the child runs in no job: what it leaves running is not ended
//   terminate_when=PATH   terminate the child (exit code 0x7E7E) once PATH exists
//   timeout_ms=N          default: no time-out
//   stdout=PATH           optional file for the child's standard output bytes
//   stderr=PATH           optional file for its standard error bytes
//   result=PATH           optional; the result goes to standard output otherwise
//   progress=PATH         optional; gets a line as the driver runs and at each stage of the
//                         run ("started", "ended", "output closed"), for a caller that has
//                         to tell where a driver that never ends was held up
// Result: started=0|1, error=N (when not started), process_id=N, exit_code=N (decimal
// u32), timed_out=0|1, output_held=0|1. Exit status 0 when the child ran, 1 when it could
// not be started, 2 for a bad request or a file that could not be read or written.
#include "process.h"
#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using test_support::utf16_from_utf8;

namespace {

std::wstring wide(const std::string& text) {
    return utf16_from_utf8<wchar_t>(text);
}

bool read_file(const std::wstring& path, std::string& content) {
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file)
        return false;
    char buffer[65536];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, count);
    fclose(file);
    return true;
}

bool write_file(const std::string& path, const std::string& content) {
    FILE* file = _wfopen(wide(path).c_str(), L"wb");
    if (!file)
        return false;
    const bool written = fwrite(content.data(), 1, content.size(), file) == content.size();
    return fclose(file) == 0 && written;
}

// Each line is on disk when the call returns.
void append_line(const std::string& path, const char* line) {
    if (FILE* file = _wfopen(wide(path).c_str(), L"ab")) {
        fprintf(file, "%s\n", line);
        fclose(file);
    }
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    fprintf(stderr, "onefile-test-driver: %s: %s\n", what, detail.c_str());
    exit(2);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        fail("usage", "onefile-test-driver REQUEST");
    std::string request;
    if (!read_file(argv[1], request))
        fail("cannot read request", test_support::utf8_from_utf16<wchar_t>(argv[1]));
    auto fields = test_support::parse_fields(request);
    if (!fields)
        fail("malformed request", request);

    test_support::ProcessOptions options;
    std::string stdout_path, stderr_path, result_path, progress_path;
    bool have_command_line = false;
    for (const auto& [key, value] : *fields) {
        if (key == "application") {
            options.application = wide(value);
        } else if (key == "command_line") {
            options.command_line = wide(value);
            have_command_line = true;
        } else if (key == "cwd") {
            options.current_directory = wide(value);
        } else if (key == "set") {
            const size_t equals = value.find('=', 1);
            if (equals == std::string::npos)
                fail("set without '='", value);
            options.environment.push_back(
                {wide(value.substr(0, equals)), wide(value.substr(equals + 1))});
        } else if (key == "unset") {
            options.environment.push_back({wide(value), std::nullopt});
        } else if (key == "stdin") {
            if (value != "null" && value != "pipe")
                fail("stdin must be null or pipe", value);
            options.stdin_pipe = value == "pipe";
        } else if (key == "stdin_text") {
            options.stdin_text = value;
        } else if (key == "no_stdout") {
            options.no_stdout = value == "1";
        } else if (key == "no_stderr") {
            options.no_stderr = value == "1";
        } else if (key == "job") {
            if (value != "none")
                fail("job must be none", value);
            options.no_job = true;
        } else if (key == "terminate_when") {
            options.terminate_when = wide(value);
        } else if (key == "timeout_ms") {
            options.timeout_ms = static_cast<DWORD>(strtoul(value.c_str(), nullptr, 10));
        } else if (key == "stdout") {
            stdout_path = value;
        } else if (key == "stderr") {
            stderr_path = value;
        } else if (key == "result") {
            result_path = value;
        } else if (key == "progress") {
            progress_path = value;
        } else {
            fail("unknown request key", key);
        }
    }
    if (!have_command_line)
        fail("missing key", "command_line");
    if (!progress_path.empty()) {
        append_line(progress_path, "driver running");
        options.on_stage = [&](const char* stage) { append_line(progress_path, stage); };
    }

    const test_support::ProcessResult run = test_support::run_process(options);
    if (!stdout_path.empty() && !write_file(stdout_path, run.out))
        fail("cannot write", stdout_path);
    if (!stderr_path.empty() && !write_file(stderr_path, run.err))
        fail("cannot write", stderr_path);

    std::string result = test_support::format_field("started", run.started ? "1" : "0");
    if (run.started) {
        result += test_support::format_field("process_id", std::to_string(run.process_id));
        result += test_support::format_field("exit_code", std::to_string(run.exit_code));
        result += test_support::format_field("timed_out", run.timed_out ? "1" : "0");
        result += test_support::format_field("output_held", run.output_held ? "1" : "0");
    } else {
        result += test_support::format_field("error", std::to_string(run.error));
    }
    if (result_path.empty())
        fwrite(result.data(), 1, result.size(), stdout);
    else if (!write_file(result_path, result))
        fail("cannot write", result_path);
    return run.started ? 0 : 1;
}
