// onefile-overwrite DEST SOURCE: writes SOURCE's bytes over DEST in place, as another program
// of the user could while a start runs. Exit code 0 when DEST was overwritten, else the
// system's error code.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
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
        CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (destination == INVALID_HANDLE_VALUE)
        return static_cast<int>(GetLastError());
    DWORD written = 0;
    const bool wrote = WriteFile(destination, content.data(), static_cast<DWORD>(content.size()),
                                 &written, nullptr) &&
                       SetEndOfFile(destination);
    const DWORD error = GetLastError();
    CloseHandle(destination);
    return wrote ? 0 : static_cast<int>(error);
}
