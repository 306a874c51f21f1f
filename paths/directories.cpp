#include "paths/directories.h"

#include "base/report.h"
#include "paths/expand.h"
#include "paths/program.h"

#include <cstdlib>
#include <cwchar>
#include <windows.h>

namespace paths {
namespace {

constexpr int cache_capacity = 1024;

// Every directory created or found present, seeded with the profile directory once a walk
// goes up, so that a walk up from below it never probes the profile directory or anything
// above.
wchar_t* created_directories[cache_capacity];
int created_count = 0;
bool seeded = false;
unsigned long creation_calls = 0;

void remember(const wchar_t* directory) {
    if (created_count >= cache_capacity) {
        return;
    }
    if (wchar_t* copy = _wcsdup(directory)) {
        created_directories[created_count++] = copy;
    }
}

// The target folder and the folders below it are the start's own: one that was already there
// must be a real folder, not a link that would send the files somewhere else. Folders above
// it belong to the user's profile, which may be redirected on purpose.
bool is_within_target_directory(const wchar_t* directory) {
    const wchar_t* target = target_directory();
    size_t length = wcslen(target);
    while (length > 0 && target[length - 1] == L'\\') {
        --length;
    }
    return length > 0 && _wcsnicmp(directory, target, length) == 0 &&
           (directory[length] == L'\0' || directory[length] == L'\\');
}

bool is_real_directory(const wchar_t* directory) {
    DWORD attributes = GetFileAttributesW(directory);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Only a walk up needs the profile directory, and asking for it loads the shell: most starts
// make their folders below one that exists and never ask.
void seed_with_profile_directory() {
    if (seeded) {
        return;
    }
    seeded = true;
    wchar_t home[path_capacity];
    if (!expand_path_spec(home, L"{HOME}", path_capacity)) {
        base::report_expansion_failure(L"{HOME}");
    }
    remember(home);
}

} // namespace

bool ensure_directory(const wchar_t* directory) {
    // Newest first: files come folder by folder, so the last folder made is nearly always
    // the one asked for, and a tree of a thousand folders would otherwise cost a million
    // comparisons of long paths.
    for (int i = created_count - 1; i >= 0; --i) {
        if (wcscmp(created_directories[i], directory) == 0) {
            return true;
        }
    }
    // A drive designator always exists as far as creating directories goes.
    if (wcslen(directory) == 2 && directory[1] == L':') {
        return true;
    }
    ++creation_calls;
    if (!CreateDirectoryW(directory, nullptr) &&
        (GetLastError() != ERROR_ALREADY_EXISTS ||
         (is_within_target_directory(directory) && !is_real_directory(directory)))) {
        return false;
    }
    remember(directory);
    return true;
}

bool create_containing_directories(const wchar_t* path) {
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
        return true;
    }
    copy[cut - 1] = L'\0';
    return create_directory_with_ancestors(copy);
}

bool create_directory_with_ancestors(const wchar_t* directory) {
    if (ensure_directory(directory)) {
        return true;
    }
    seed_with_profile_directory();
    // The ancestors' own outcome does not matter: the retry tells whether this one is there.
    create_containing_directories(directory);
    return ensure_directory(directory);
}

bool folders_are_real(const wchar_t* path) {
    wchar_t folder[path_capacity];
    size_t start = wcslen(target_directory());
    size_t length = wcslen(path);
    if (length >= path_capacity || start > length) {
        return false;
    }
    for (size_t end = start; end < length; ++end) {
        if (end == start || path[end] == L'\\') {
            wmemcpy(folder, path, end);
            folder[end] = L'\0';
            if (!is_real_directory(folder)) {
                return false;
            }
        }
    }
    return true;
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
