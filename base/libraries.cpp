#include "base/libraries.h"

#include <cwchar>

namespace base {

HMODULE system_library(const wchar_t* name) {
    HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Windows 7 and Vista without the loader update refuse the flag.
    return library ? library : library_from_system_folder(name);
}

HMODULE library_from_system_folder(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    size_t name_length = wcslen(name);
    if (length == 0 || length + 1 + name_length >= MAX_PATH) {
        return nullptr;
    }
    path[length] = L'\\';
    wmemcpy(path + length + 1, name, name_length + 1);
    // By its full path, and the libraries it needs from its own folder first.
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

} // namespace base
