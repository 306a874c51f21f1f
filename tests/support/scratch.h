#pragma once
// Scratch folders for the Windows-side tests, below the temporary directory.
#include <string>
#include <windows.h>

namespace test_support {

// A path below the temporary directory that nothing occupies yet. Wine hands out process
// ids again, so a name made of the id alone can meet what an earlier run left behind.
inline std::wstring unused_temp_path(const wchar_t* prefix, const wchar_t* name) {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    const std::wstring stem =
        std::wstring(temp) + prefix + std::to_wstring(GetCurrentProcessId()) + L"-";
    for (unsigned attempt = 0;; ++attempt) {
        std::wstring path = stem + std::to_wstring(attempt) + L"-" + name;
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return path;
        }
    }
}

} // namespace test_support
