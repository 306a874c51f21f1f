// onefile-tamper OP PATH [OP PATH ...]: what another program of the user tries on the files and
// folders of a start, each OP one of
//   write   open PATH for writing, sharing it fully
//   rename  rename PATH (a file or a folder) to PATH.moved, and back when that worked
//   delete  delete the file PATH
// One line on standard output for each: "OP ERROR", the system's error code, 0 when it worked.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

DWORD attempt(const std::wstring& op, const std::wstring& path) {
    if (op == L"write") {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return GetLastError();
        CloseHandle(file);
        return 0;
    }
    if (op == L"rename") {
        const std::wstring moved = path + L".moved";
        if (!MoveFileW(path.c_str(), moved.c_str()))
            return GetLastError();
        MoveFileW(moved.c_str(), path.c_str());
        return 0;
    }
    if (op == L"delete")
        return DeleteFileW(path.c_str()) ? 0 : GetLastError();
    return ERROR_BAD_ARGUMENTS;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || argc % 2 == 0)
        return ERROR_BAD_ARGUMENTS;
    for (int i = 1; i + 1 < argc; i += 2)
        std::printf("%ls %lu\n", argv[i], attempt(argv[i], argv[i + 1]));
    return 0;
}
