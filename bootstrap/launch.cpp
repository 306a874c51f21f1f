#include "bootstrap/launch.h"

#include "base/handles.h"
#include "base/report.h"
#include "paths/directories.h"
#include "paths/files.h"
#include "paths/program.h"
#include "payload/attached.h"
#include "payload/checksum.h"
#include "payload/unpack.h"
#include "splash/feedback.h"
#include <onefile/descriptor.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>

namespace bootstrap {
namespace {

// CreateProcessW takes at most 32767 units including the terminator. A longer line is not
// refused everywhere: Wine silently drops the characters past the limit, which would hand
// the child a different last argument, so the bound is kept here.
constexpr size_t command_line_capacity = 32767;

wchar_t child_command_line[command_line_capacity];
size_t child_command_line_length = 0;

// The main thread's handle on the child: it alone waits on it and closes it.
HANDLE child_process_handle = nullptr;
// A second handle on the same child for the console control handler, which runs on
// threads of its own. Closing a handle that another thread is waiting on is undefined,
// so the two sides never share one; the exchange hands this one to exactly one caller,
// which closes it.
std::atomic<HANDLE> handler_process_handle{nullptr};
// Set once a child has been started, and never cleared: from then on a console control event
// is the application's to act on, and the bootstrap ends with the application's exit code.
std::atomic<bool> child_started{false};

// With --kill-child-on-exit, the job the child runs in. Never closed: the system closes it
// when this process ends, for whatever reason, and closing it ends every process in it.
HANDLE child_job = nullptr;

// How long the application has to end by itself after a console control event.
constexpr DWORD control_grace_ms = 5000;

void append_unit(wchar_t unit) {
    if (child_command_line_length + 2 > command_line_capacity) {
        abort();
    }
    child_command_line[child_command_line_length++] = unit;
    child_command_line[child_command_line_length] = L'\0';
}

void append_text(const wchar_t* text) {
    for (const wchar_t* p = text; *p; ++p) {
        append_unit(*p);
    }
}

// The system hands a file whose name ends in .bat or .cmd to cmd.exe, which would read the
// child's arguments as commands. Windows drops trailing dots and spaces from a name.
bool is_batch_file(const wchar_t* path) {
    size_t length = wcslen(path);
    while (length > 0 && (path[length - 1] == L'.' || path[length - 1] == L' ')) {
        --length;
    }
    return length >= 4 && (_wcsnicmp(path + length - 4, L".bat", 4) == 0 ||
                           _wcsnicmp(path + length - 4, L".cmd", 4) == 0);
}

// A job that ends its processes when its last handle goes, and lets processes that ask to be
// started outside it (CREATE_BREAKAWAY_FROM_JOB) leave it.
HANDLE create_kill_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

[[noreturn]] void stop_launch(DWORD error) {
    base::stop_with_system_error("Error, couldn't launch child", error);
}

} // namespace

void adopt_child_process(HANDLE process) {
    child_process_handle = process;
    child_started.store(true);
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
        handler_process_handle.store(duplicate);
    }
}

HANDLE current_child_process() {
    return child_process_handle;
}

void launch_child() {
    const wchar_t* program = payload::launch_path();
    if (is_batch_file(program)) {
        stop_launch(ERROR_BAD_EXE_FORMAT);
    }
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.cb = sizeof startup;

    build_child_command_line(GetCommandLineW());

    // The child starts suspended when it is to run in a job, so that it runs no code, and
    // starts no process, before it is in the job.
    DWORD creation_flags = NORMAL_PRIORITY_CLASS;
    if ((payload::attached().options & onefile::format::option_kill_child_on_exit) != 0) {
        child_job = create_kill_job();
        if (child_job) {
            creation_flags |= CREATE_SUSPENDED;
        }
    }

    // The folders from the target folder down to the main file are checked and held first, so
    // that its path keeps leading where its check found it.
    if (program[0] != L'\0' && !paths::create_containing_directories(program)) {
        stop_launch(ERROR_CANT_ACCESS_FILE);
    }
    // The main file stays open, refusing writers and renames, until the system has started
    // it: what was checked is what runs. A file that this start wrote is checked again through
    // the handle that holds it. A start of the same application that began at the same time
    // may still be writing the file; it is complete once that start closes it, so a sharing
    // violation is waited out for a while before it counts as a failure.
    HANDLE held = payload::kept_main_file();
    constexpr DWORD retry_interval = 50;
    constexpr DWORD longest_wait = 10000;
    for (DWORD waited = 0; !held; waited += retry_interval) {
        HANDLE opened = payload::open_main_file(program);
        if (opened != INVALID_HANDLE_VALUE) {
            payload::keep_main_file(opened);
            held = opened;
            if (payload::checksum_held_file(held) != payload::launch_checksum()) {
                stop_launch(ERROR_CANT_ACCESS_FILE);
            }
            break;
        }
        DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION || waited >= longest_wait) {
            stop_launch(error);
        }
        Sleep(retry_interval);
    }
    // Checked before its folders were held, the file must still be reached through them.
    if (!paths::is_reached_in_target(held, program)) {
        stop_launch(ERROR_CANT_ACCESS_FILE);
    }
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    if (!CreateProcessW(program, child_command_line, nullptr, nullptr, TRUE, creation_flags,
                        nullptr, nullptr, &startup, &process)) {
        stop_launch(GetLastError());
    }
    // Once started, the file is the application's: it may replace its own executable.
    payload::keep_main_file(nullptr);
    base::KernelHandle thread(process.hThread);
    if (creation_flags & CREATE_SUSPENDED) {
        // A bootstrap that is itself in a job that allows no job within it (any job before
        // Windows 8, or one whose limits forbid nesting) cannot put the child in its own:
        // the application then runs without it rather than not at all.
        if (!AssignProcessToJobObject(child_job, process.hProcess)) {
            CloseHandle(child_job);
            child_job = nullptr;
        }
        ResumeThread(thread.get());
    }
    adopt_child_process(process.hProcess);
}

// The program name as the C runtime reads it off a command line: up to the first space or tab
// outside quotation marks, which may stand anywhere in it. The rest goes to the child
// unchanged, so that it splits it exactly as a direct start would: rebuilding it from a split
// list would lose empty arguments and change runs of quotation marks, which the system's and
// the runtime's splitting read differently.
const wchar_t* after_program_name(const wchar_t* line) {
    bool quoted = false;
    for (; *line != L'\0' && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
        if (*line == L'"') {
            quoted = !quoted;
        }
    }
    return line;
}

void build_child_command_line(const wchar_t* own_command_line) {
    clear_child_command_line();
    // The child sees where the bootstrap really is, whatever name it was started by; a path
    // holds no quotation mark.
    append_unit(L'"');
    append_text(paths::get_program_path());
    append_unit(L'"');
    append_text(after_program_name(own_command_line));
}

DWORD supervise_child() {
    if (!child_process_handle) {
        return 0;
    }
    base::KernelHandle child(child_process_handle);
    DWORD wait_time = 50;
    DWORD code = 0;
    bool read = false;
    for (;;) {
        DWORD wait = WaitForSingleObject(child.get(), wait_time);
        read = GetExitCodeProcess(child.get(), &code);
        // A child may really exit with STILL_ACTIVE (259); the wait's own result tells a
        // finished child from a running one.
        if (!read || wait == WAIT_OBJECT_0 || code != STILL_ACTIVE) {
            break;
        }
        if (splash::poll_splash_feedback()) {
            wait_time = INFINITE;
        }
    }
    // The handler's copy goes too, unless the handler has taken it already.
    base::KernelHandle handler_copy(handler_process_handle.exchange(nullptr));
    child.reset();
    child_process_handle = nullptr;
    return read ? code : 1;
}

BOOL WINAPI on_console_control(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    // Before the child runs, the event ends the start: the system's default handling ends
    // the process.
    if (!child_started.load()) {
        return FALSE;
    }
    // The child shares the console and received the same event: it has the chance to end
    // by itself, with its own exit code, before it is ended as a console program ended by
    // Ctrl+C is. A later event finds the handle taken and leaves the wait to the first.
    if (base::KernelHandle child{handler_process_handle.exchange(nullptr)}) {
        if (WaitForSingleObject(child.get(), control_grace_ms) != WAIT_OBJECT_0) {
            TerminateProcess(child.get(), STATUS_CONTROL_C_EXIT);
        }
    }
    // Ctrl+C and Ctrl+Break are handled here: the bootstrap goes on, its supervision sees the
    // child end and the process exits with the child's code, as a script reading the exit
    // code expects of the application. Closing the console, logoff and shutdown end the
    // process whatever a handler returns; the system's default handling goes on at once.
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

const wchar_t* child_command_line_text() {
    return child_command_line;
}

void clear_child_command_line() {
    child_command_line_length = 0;
    child_command_line[0] = L'\0';
}

} // namespace bootstrap
