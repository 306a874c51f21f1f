// onefile-probe: the child that end-to-end tests put first in a payload. It reports what it
// received from the bootstrap and behaves as its environment asks.
//
// Report (only when PROBE_REPORT names a file; key=value lines as in text.h, written whole
// through a temporary file, so a report that exists is complete):
//   pid, parent_pid, module_path, command_line (GetCommandLineW), cwd,
//   argc and one argv per element as the runtime split them, shell_argc and shell_argv as
//   CommandLineToArgvW splits the same line,
//   env=NAME=VALUE for every variable of the environment block (absent ones have no line),
//   stdin, stdout, stderr: the handle types (pipe, char, disk, unknown, none),
//   splash_feedback_path and splash_feedback_present: the bootstrap's splash feedback file,
//   from the temporary directory and MORLIX_ONEFILE_PARENT, and whether it existed at start,
//   checks, file_mismatch, renamed: see PROBE_CHECK_FILES and PROBE_RENAME,
//   parent_module: the file name of each module loaded in the parent (with
//   PROBE_PARENT_MODULES=1), lower case,
//   splash_feedback_deleted (with PROBE_DISMISS_SPLASH), hold_file_opened (with
//   PROBE_HOLD_FILE), output_copy: the handle value, in the parent, of the copy that
//   PROBE_GIVE_OUTPUT made (0 when it failed).
//
// Behaviour, in this order:
//   PROBE_HEARTBEAT=PATH       from the start, rewrite PATH every 50 ms with a count of ten
//                              digits that goes up, for as long as the probe runs: a sign
//                              of life that a test reads from Linux
//   PROBE_CTRL=exit:N|ignore   a console control handler that ends the probe with exit
//                              code N, or ignores the event (Ctrl+C, Ctrl+Break, close)
//   PROBE_HOLD_FILE=PATH       open (or create) PATH without sharing and keep it open
//   PROBE_MAP_FILE=PATH        map the existing file PATH, sharing it fully, and keep the view,
//                              as a start that checksums it does: it cannot be emptied meanwhile
//   PROBE_CHECK_FILES=PATH     check the files that PATH lists, one "<size> <checksum> <name>"
//                              line each (an entry checksum in hex), names relative to the
//                              probe's folder, every 20 ms
//                              for PROBE_CHECK_FILES_MS (default once); report checks=N and a
//                              file_mismatch=NAME line for each file found other than listed
//   PROBE_RENAME=A|B...        try to rename each path to the same path with ".moved" after
//                              it, and back when that worked; report renamed=0|1 for each
//   PROBE_LOAD=A|B...          load each DLL, named relative to the probe's folder; report
//                              loaded=0|1 for each
//   PROBE_WRITE_OWN=A|B...     open each file, named relative to the probe's folder, for
//                              writing, sharing it fully; report write_opened=0|1 for each
//   PROBE_GIVE_OUTPUT=1        give the parent process a copy of the standard output
//                              handle: a writer that outlives the probe and its job
//   PROBE_STDOUT, PROBE_STDERR text written as UTF-8 to the standard handles, alternately
//                              PROBE_REPEAT times (default 1)
//   PROBE_ECHO_STDIN=1         read standard input to its end and write it to standard output
//   PROBE_SPLASH_TEXT=A|B...   write each text with onefile::set_splash_text; after each, wait
//                              until PROBE_SPLASH_TEXT_NEXT=PATH exists and delete it
//   PROBE_DISMISS_SPLASH=1     after PROBE_DISMISS_AFTER_MS, delete the splash feedback file,
//                              and with PROBE_DISMISS_REPLACE=1 make another file at its name
//   (the report is written here)
//   PROBE_GRANDCHILD=plain|breakaway  start this program again, with CREATE_BREAKAWAY_FROM_JOB
//                              for breakaway, as a grandchild whose environment is this one
//                              less PROBE_REPORT and PROBE_GRANDCHILD, with PROBE_HEARTBEAT
//                              set to PROBE_GRANDCHILD_HEARTBEAT (so it also waits as this
//                              one does); on failure the probe ends with exit code 0x7EB1
//   PROBE_WAIT_FOR=PATH        wait until PATH exists
//   PROBE_SLEEP_MS=N           sleep
//   PROBE_EXIT_CODE=N          exit code, decimal or 0x-hex, 32 bits (default 0)
// A report that cannot be written ends the probe at once with exit code 0x7EB0.
#include "text.h"

#include <onefile/app.h>

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int report_failed = 0x7EB0;
constexpr int grandchild_failed = 0x7EB1;

DWORD control_exit_code = 0;
bool control_exits = false;

BOOL WINAPI on_control(DWORD) {
    if (control_exits)
        ExitProcess(control_exit_code);
    return TRUE;
}

DWORD WINAPI beat(void* parameter) {
    HANDLE file = static_cast<HANDLE>(parameter);
    for (unsigned long count = 1;; ++count) {
        char text[16];
        const int length = snprintf(text, sizeof text, "%010lu", count);
        DWORD written = 0;
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
        Sleep(50);
    }
}

std::string narrow(std::wstring_view text) {
    return test_support::utf8_from_utf16(text);
}

std::optional<std::wstring> variable(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    SetLastError(0);
    const DWORD length = GetEnvironmentVariableW(name, value.data(), 32768);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
    value.resize(length);
    return value;
}

DWORD number(const wchar_t* name, DWORD fallback) {
    const auto text = variable(name);
    return text && !text->empty() ? wcstoul(text->c_str(), nullptr, 0) : fallback;
}

DWORD parent_process_id() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId())
            parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
}

const char* handle_type(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return "none";
    switch (GetFileType(handle)) {
    case FILE_TYPE_PIPE:
        return "pipe";
    case FILE_TYPE_CHAR:
        return "char";
    case FILE_TYPE_DISK:
        return "disk";
    default:
        return "unknown";
    }
}

// The same path as the bootstrap's "{TEMP}\onefile_{PID}_splash_feedback.tmp".
std::wstring splash_feedback_path() {
    wchar_t temp[MAX_PATH + 1];
    std::wstring path(temp, GetTempPathW(MAX_PATH + 1, temp));
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    auto pid = variable(L"MORLIX_ONEFILE_PARENT");
    if (!pid || pid->empty())
        pid = std::to_wstring(GetCurrentProcessId());
    return path + L"\\onefile_" + *pid + L"_splash_feedback.tmp";
}

void write_text(DWORD which, const wchar_t* name) {
    if (const auto text = variable(name)) {
        const std::string bytes = narrow(*text);
        DWORD written = 0;
        WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                  nullptr);
    }
}

bool write_file(const std::wstring& path, const std::string& content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
        written == content.size();
    return CloseHandle(file) && ok;
}

uint32_t crc32_of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The whole file, shared with every other opener; nullopt when it cannot be read.
std::optional<std::string> read_whole(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::string content;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    CloseHandle(file);
    return content;
}

struct ListedFile {
    std::wstring name;
    size_t size;
    uint32_t crc;
};

std::vector<ListedFile> read_file_list(const std::wstring& path) {
    std::vector<ListedFile> files;
    const std::string text = read_whole(path).value_or("");
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        const size_t first = line.find(' ');
        const size_t second = line.find(' ', first + 1);
        if (first != std::string::npos && second != std::string::npos)
            files.push_back({test_support::utf16_from_utf8<wchar_t>(line.substr(second + 1)),
                             std::stoul(line.substr(0, first)),
                             static_cast<uint32_t>(std::stoul(
                                 line.substr(first + 1, second - first - 1), nullptr, 16))});
        at = end + 1;
    }
    return files;
}

} // namespace

// This program again, as a grandchild in the environment PROBE_GRANDCHILD describes.
bool start_grandchild(bool breakaway) {
    SetEnvironmentVariableW(L"PROBE_REPORT", nullptr);
    SetEnvironmentVariableW(L"PROBE_GRANDCHILD", nullptr);
    const auto heartbeat = variable(L"PROBE_GRANDCHILD_HEARTBEAT");
    SetEnvironmentVariableW(L"PROBE_HEARTBEAT", heartbeat ? heartbeat->c_str() : nullptr);
    wchar_t module[32768];
    GetModuleFileNameW(nullptr, module, 32768);
    std::wstring line = L"grandchild";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(module, line.data(), nullptr, nullptr, FALSE,
                        breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0, nullptr, nullptr, &startup,
                        &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

int wmain(int argc, wchar_t** argv) {
    using test_support::format_field;
    if (const auto heartbeat = variable(L"PROBE_HEARTBEAT")) {
        HANDLE file = CreateFileW(heartbeat->c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(CreateThread(nullptr, 0, beat, file, 0, nullptr));
    }
    if (const auto control = variable(L"PROBE_CTRL")) {
        control_exits = control->rfind(L"exit:", 0) == 0;
        if (control_exits)
            control_exit_code = wcstoul(control->c_str() + 5, nullptr, 0);
        SetConsoleCtrlHandler(on_control, TRUE);
    }
    std::string report;
    auto add = [&](const char* key, const std::string& value) {
        report += format_field(key, value);
    };

    add("pid", std::to_string(GetCurrentProcessId()));
    add("parent_pid", std::to_string(parent_process_id()));
    if (variable(L"PROBE_PARENT_MODULES") == L"1") {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, parent_process_id());
        MODULEENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = snapshot != INVALID_HANDLE_VALUE && Module32FirstW(snapshot, &entry); more;
             more = Module32NextW(snapshot, &entry)) {
            std::wstring name = entry.szModule;
            for (wchar_t& c : name)
                c = towlower(c);
            add("parent_module", narrow(name));
        }
        if (snapshot != INVALID_HANDLE_VALUE)
            CloseHandle(snapshot);
    }
    wchar_t module[32768];
    add("module_path", narrow({module, GetModuleFileNameW(nullptr, module, 32768)}));
    // The folder the probe was unpacked into, where its own files are.
    std::wstring own_folder(module);
    own_folder.resize(own_folder.rfind(L'\\') + 1);
    add("command_line", narrow(GetCommandLineW()));
    wchar_t cwd[32768];
    add("cwd", narrow({cwd, GetCurrentDirectoryW(32768, cwd)}));
    add("argc", std::to_string(argc));
    for (int i = 0; i < argc; ++i)
        add("argv", narrow(argv[i]));
    int shell_argc = 0;
    wchar_t** shell_argv = CommandLineToArgvW(GetCommandLineW(), &shell_argc);
    add("shell_argc", std::to_string(shell_argc));
    for (int i = 0; shell_argv && i < shell_argc; ++i)
        add("shell_argv", narrow(shell_argv[i]));
    LocalFree(shell_argv);
    wchar_t* environment = GetEnvironmentStringsW();
    for (const wchar_t* entry = environment; *entry; entry += wcslen(entry) + 1)
        add("env", narrow(entry));
    FreeEnvironmentStringsW(environment);
    add("stdin", handle_type(STD_INPUT_HANDLE));
    add("stdout", handle_type(STD_OUTPUT_HANDLE));
    add("stderr", handle_type(STD_ERROR_HANDLE));
    const std::wstring feedback = splash_feedback_path();
    add("splash_feedback_path", narrow(feedback));
    add("splash_feedback_present",
        GetFileAttributesW(feedback.c_str()) != INVALID_FILE_ATTRIBUTES ? "1" : "0");

    // Never closed: the process ends with it held.
    if (const auto hold = variable(L"PROBE_HOLD_FILE")) {
        HANDLE file = CreateFileW(hold->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_ALWAYS, 0, nullptr);
        add("hold_file_opened", file != INVALID_HANDLE_VALUE ? "1" : "0");
    }
    if (const auto map = variable(L"PROBE_MAP_FILE")) {
        HANDLE file = CreateFileW(map->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        HANDLE mapping = file == INVALID_HANDLE_VALUE
                             ? nullptr
                             : CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        const void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        add("map_file_mapped", view ? "1" : "0");
    }
    if (const auto list = variable(L"PROBE_CHECK_FILES")) {
        const std::vector<ListedFile> files = read_file_list(*list);
        std::vector<std::wstring> mismatched;
        const ULONGLONG until = GetTickCount64() + number(L"PROBE_CHECK_FILES_MS", 0);
        unsigned long checks = 0;
        do {
            for (const ListedFile& file : files) {
                const auto content = read_whole(own_folder + file.name);
                // Listed as entry checksums, which store a CRC of 0 as 1.
                const uint32_t crc = content ? crc32_of(*content) : 0;
                const bool exact =
                    content && content->size() == file.size && (crc == 0 ? 1u : crc) == file.crc;
                if (!exact &&
                    std::find(mismatched.begin(), mismatched.end(), file.name) == mismatched.end())
                    mismatched.push_back(file.name);
            }
            ++checks;
            Sleep(20);
        } while (GetTickCount64() < until);
        add("checks", std::to_string(checks));
        for (const std::wstring& name : mismatched)
            add("file_mismatch", narrow(name));
    }
    if (const auto renames = variable(L"PROBE_RENAME")) {
        for (size_t at = 0; at <= renames->size();) {
            const size_t end = std::min(renames->find(L'|', at), renames->size());
            const std::wstring from = renames->substr(at, end - at);
            const std::wstring to = from + L".moved";
            const bool moved = MoveFileW(from.c_str(), to.c_str());
            if (moved)
                MoveFileW(to.c_str(), from.c_str());
            add("renamed", moved ? "1" : "0");
            at = end + 1;
        }
    }
    // The probe's own files, by names relative to its folder, one after another.
    const auto for_each_own = [&](const wchar_t* name, auto&& act) {
        const auto names = variable(name);
        if (!names)
            return;
        for (size_t at = 0; at <= names->size();) {
            const size_t end = std::min(names->find(L'|', at), names->size());
            act(own_folder + names->substr(at, end - at));
            at = end + 1;
        }
    };
    for_each_own(L"PROBE_LOAD", [&](const std::wstring& path) {
        add("loaded", LoadLibraryW(path.c_str()) ? "1" : "0");
    });
    for_each_own(L"PROBE_WRITE_OWN", [&](const std::wstring& path) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        add("write_opened", file != INVALID_HANDLE_VALUE ? "1" : "0");
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    });
    if (variable(L"PROBE_GIVE_OUTPUT") == L"1") {
        HANDLE copy = nullptr;
        if (HANDLE parent = OpenProcess(PROCESS_DUP_HANDLE, FALSE, parent_process_id())) {
            DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), parent, &copy, 0,
                            FALSE, DUPLICATE_SAME_ACCESS);
            CloseHandle(parent);
        }
        add("output_copy", std::to_string(reinterpret_cast<uintptr_t>(copy)));
    }
    for (DWORD i = number(L"PROBE_REPEAT", 1); i > 0; --i) {
        write_text(STD_OUTPUT_HANDLE, L"PROBE_STDOUT");
        write_text(STD_ERROR_HANDLE, L"PROBE_STDERR");
    }
    if (variable(L"PROBE_ECHO_STDIN") == L"1") {
        char buffer[4096];
        DWORD count = 0, written = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) &&
               count > 0)
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, count, &written, nullptr);
    }
    if (const auto texts = variable(L"PROBE_SPLASH_TEXT")) {
        const std::wstring next = variable(L"PROBE_SPLASH_TEXT_NEXT").value_or(L"");
        for (size_t at = 0; at <= texts->size();) {
            const size_t end = std::min(texts->find(L'|', at), texts->size());
            onefile::set_splash_text(narrow(texts->substr(at, end - at)));
            while (!DeleteFileW(next.c_str()))
                Sleep(10);
            at = end + 1;
        }
    }
    if (variable(L"PROBE_DISMISS_SPLASH") == L"1") {
        Sleep(number(L"PROBE_DISMISS_AFTER_MS", 0));
        add("splash_feedback_deleted", DeleteFileW(feedback.c_str()) ? "1" : "0");
        if (variable(L"PROBE_DISMISS_REPLACE") == L"1")
            write_file(feedback, "another file at the name");
    }

    if (const auto path = variable(L"PROBE_REPORT")) {
        const std::wstring partial = *path + L".partial";
        if (!write_file(partial, report) ||
            !MoveFileExW(partial.c_str(), path->c_str(), MOVEFILE_REPLACE_EXISTING))
            return report_failed;
    }

    if (const auto grandchild = variable(L"PROBE_GRANDCHILD")) {
        if (!start_grandchild(*grandchild == L"breakaway"))
            return grandchild_failed;
    }

    if (const auto wait_for = variable(L"PROBE_WAIT_FOR")) {
        while (GetFileAttributesW(wait_for->c_str()) == INVALID_FILE_ATTRIBUTES)
            Sleep(10);
    }
    Sleep(number(L"PROBE_SLEEP_MS", 0));
    ExitProcess(number(L"PROBE_EXIT_CODE", 0));
}
