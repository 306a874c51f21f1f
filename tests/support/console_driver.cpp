// onefile-console-driver READY EVENT PROGRAM: starts PROGRAM on a console that this driver
// makes and shares with it, waits until the file READY exists (the probe's report, written
// once its console control handler is in place), sends a console control event to every
// process on the console and waits for PROGRAM to end.
//
// EVENT is c (CTRL_C_EVENT) or break (CTRL_BREAK_EVENT). The event goes to process group 0,
// every process attached to the console, this driver included, whose own handler ignores
// it. Under Wine 8 this is the path that delivers: a console made with AllocConsole, and
// GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) from a process attached to it.
//
// Result on standard output, key=value lines: generated=0|1, generate_error=N,
// exit_code=N (decimal u32), elapsed_ms=N (from the event to PROGRAM's end),
// timed_out=0|1 (PROGRAM still ran 60 s after the event and was terminated). Exit status 0
// when PROGRAM ran, 1 when it did not start or READY never appeared, 2 for a bad command
// line.
#include "text.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

BOOL WINAPI ignore_event(DWORD) {
    return TRUE;
}

void field(const char* key, const std::string& value) {
    const std::string line = test_support::format_field(key, value);
    fwrite(line.data(), 1, line.size(), stdout);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 || (wcscmp(argv[2], L"c") != 0 && wcscmp(argv[2], L"break") != 0)) {
        fprintf(stderr, "usage: onefile-console-driver READY c|break PROGRAM\n");
        return 2;
    }
    const DWORD event = wcscmp(argv[2], L"c") == 0 ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
    // A console of our own, whatever the driver was started with.
    FreeConsole();
    if (!AllocConsole()) {
        fprintf(stderr, "AllocConsole failed: %lu\n", GetLastError());
        return 1;
    }
    std::wstring line = L"\"" + std::wstring(argv[3]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No new console and no new process group: the program shares this console, and Ctrl+C
    // stays enabled in it.
    if (!CreateProcessW(argv[3], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        fprintf(stderr, "CreateProcessW failed: %lu\n", GetLastError());
        return 1;
    }
    CloseHandle(process.hThread);
    // Installed after the start: the program inherits no part of it.
    SetConsoleCtrlHandler(ignore_event, TRUE);
    const DWORD waited_from = GetTickCount();
    while (GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES) {
        if (WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0 ||
            GetTickCount() - waited_from > 60000) {
            fprintf(stderr, "the program ended or never got ready\n");
            TerminateProcess(process.hProcess, 1);
            return 1;
        }
    }
    const DWORD sent = GetTickCount();
    const BOOL generated = GenerateConsoleCtrlEvent(event, 0);
    const DWORD error = generated ? 0 : GetLastError();
    const bool timed_out = WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0;
    if (timed_out) {
        TerminateProcess(process.hProcess, ERROR_TIMEOUT);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    const DWORD elapsed = GetTickCount() - sent;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    field("generated", generated ? "1" : "0");
    field("generate_error", std::to_string(error));
    field("exit_code", std::to_string(code));
    field("elapsed_ms", std::to_string(elapsed));
    field("timed_out", timed_out ? "1" : "0");
    return 0;
}
