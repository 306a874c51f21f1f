// onefile-overwrite DEST SOURCE [HOLD_MS READY]: writes SOURCE's bytes over DEST in place, as
// another program of the user, or another start writing the file, could while a start runs.
// DEST is opened for writing and shared for reading only, as a start writes a file. With
// HOLD_MS, the file is held that long, READY made once it is open, before it is written.
// Exit code 0 when DEST was overwritten, else the system's error code.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 && argc != 5)
        return ERROR_BAD_ARGUMENTS;
    HANDLE source =
        CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (source == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    std::string content;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(source, buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    CloseHandle(source);
    HANDLE destination =
        CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (destination == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    if (argc == 5) {
        CloseHandle(CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        Sleep(wcstoul(argv[3], nullptr, 10));
    }
    DWORD written = 0;
    const bool wrote = WriteFile(destination, content.data(), static_cast<DWORD>(content.size()),
                                 &written, nullptr) &&
                       SetEndOfFile(destination);
    const DWORD error = GetLastError();
    CloseHandle(destination);
    return wrote ? 0 : static_cast<int>(error);
}
