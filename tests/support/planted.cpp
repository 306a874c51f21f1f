// onefile-planted.dll: stands in for a DLL that someone put beside a downloaded executable.
// Loaded into a process, it appends the process's module file name and its own to the file
// that PLANTED_MARKER names, so a test can tell whether, and by whom, it was loaded.
#include <windows.h>

#include <cwchar>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, void*) {
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    wchar_t marker[MAX_PATH];
    if (!GetEnvironmentVariableW(L"PLANTED_MARKER", marker, MAX_PATH)) {
        return TRUE;
    }
    wchar_t program[MAX_PATH];
    wchar_t library[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    GetModuleFileNameW(self, library, MAX_PATH);
    HANDLE file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        wchar_t line[2 * MAX_PATH + 4];
        int length =
            swprintf(line, sizeof line / sizeof *line, L"%ls loaded %ls\n", program, library);
        DWORD written;
        WriteFile(file, line, static_cast<DWORD>(length) * sizeof(wchar_t), &written, nullptr);
        CloseHandle(file);
    }
    return TRUE;
}
