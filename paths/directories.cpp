#include "paths/directories.h"

#include "bootstrap/report.h"
#include "paths/expand.h"

#include <cstdlib>
#include <cwchar>
#include <windows.h>

namespace paths {
namespace {

constexpr int cache_capacity = 1024;

// Every directory created or found present, seeded with the profile directory so that a
// walk up from below it never probes the profile directory or anything above.
wchar_t* created_directories[cache_capacity];
int created_count = 0;
unsigned long creation_calls = 0;

void remember(const wchar_t* directory) {
    if (created_count >= cache_capacity) {
        return;
    }
    if (wchar_t* copy = _wcsdup(directory)) {
        created_directories[created_count++] = copy;
    }
}

} // namespace

bool ensure_directory(const wchar_t* directory) {
    if (created_count == 0) {
        wchar_t home[path_capacity];
        if (!expand_path_spec(home, L"{HOME}", path_capacity)) {
            bootstrap::report_expansion_failure(L"{HOME}");
        }
        remember(home);
    }
    for (int i = 0; i < created_count; ++i) {
        if (wcscmp(created_directories[i], directory) == 0) {
            return true;
        }
    }
    // A drive designator always exists as far as creating directories goes.
    if (wcslen(directory) == 2 && directory[1] == L':') {
        return true;
    }
    ++creation_calls;
    if (!CreateDirectoryW(directory, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    remember(directory);
    return true;
}

void create_containing_directories(const wchar_t* path) {
    wchar_t copy[path_capacity];
    size_t length = wcslen(path);
    if (length >= path_capacity) {
        abort();
    }
    wmemcpy(copy, path, length + 1);
    // A backslash at position 0 starts a rooted path and names no directory to make.
    size_t cut = length;
    while (cut > 1 && copy[cut - 1] != L'\\') {
        --cut;
    }
    if (cut <= 1) {
        return;
    }
    copy[cut - 1] = L'\0';
    if (ensure_directory(copy)) {
        return;
    }
    create_containing_directories(copy);
    ensure_directory(copy);
}

int created_directory_count() {
    return created_count;
}

const wchar_t* created_directory(int index) {
    return index >= 0 && index < created_count ? created_directories[index] : nullptr;
}

unsigned long directory_creation_calls() {
    return creation_calls;
}

} // namespace paths
