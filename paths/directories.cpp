#include "paths/directories.h"

#include "base/report.h"
#include "paths/files.h"
#include "paths/program.h"

#include <cstdlib>
#include <cwchar>

namespace paths {
namespace {

// Every directory created or found present, seeded with the profile directory once a walk
// goes up, so that a walk up from below it never probes the profile directory or anything
// above. Folders at and below the target folder are cached only once checked, and stay held
// (their handles never close) so that the check stays true: the cache grows with the tree,
// and a sealed start holds every folder of its release through it.
struct CachedFolder {
    wchar_t* path;
    size_t length;
};
CachedFolder* created_directories = nullptr;
int created_count = 0;
int cache_capacity = 0;
bool seeded = false;
unsigned long creation_calls = 0;

HANDLE target_handle = INVALID_HANDLE_VALUE;
bool target_absent = false;
wchar_t target_final[final_capacity];
size_t target_final_length = 0;

// A start that cannot keep a few bytes for a folder cannot go on holding what it checked.
void remember(const wchar_t* directory) {
    if (created_count == cache_capacity) {
        int capacity = cache_capacity ? 2 * cache_capacity : 256;
        auto* grown = static_cast<CachedFolder*>(
            realloc(created_directories, static_cast<size_t>(capacity) * sizeof(CachedFolder)));
        if (!grown) {
            base::stop_out_of_memory();
        }
        created_directories = grown;
        cache_capacity = capacity;
    }
    wchar_t* copy = _wcsdup(directory);
    if (!copy) {
        base::stop_out_of_memory();
    }
    created_directories[created_count++] = {copy, wcslen(copy)};
}

// Newest first: files come folder by folder, so the last folder made is nearly always the one
// asked for. Each folder made asks for every folder above it down from the target folder, which
// may be far back: the length rules out most entries, and the rest are compared from their
// ends, where paths below one target folder differ, rather than through the long prefix that
// they all share.
bool is_cached(const wchar_t* directory, size_t length) {
    for (int i = created_count - 1; i >= 0; --i) {
        if (created_directories[i].length != length) {
            continue;
        }
        const wchar_t* cached = created_directories[i].path;
        size_t left = length;
        while (left > 0 && cached[left - 1] == directory[left - 1]) {
            --left;
        }
        if (left == 0) {
            return true;
        }
    }
    return false;
}

// The target directory's length without trailing separators.
size_t target_length() {
    const wchar_t* target = target_directory();
    size_t length = wcslen(target);
    while (length > 0 && target[length - 1] == L'\\') {
        --length;
    }
    return length;
}

// The target folder and the folders below it are the start's own: each must be a real folder,
// not a link that would send the files somewhere else. Folders above it belong to the user's
// profile, which may be redirected on purpose.
bool is_within_target_directory(const wchar_t* directory, size_t length) {
    size_t target = target_length();
    return target > 0 && target <= length &&
           _wcsnicmp(directory, target_directory(), target) == 0 &&
           (directory[target] == L'\0' || directory[target] == L'\\');
}

bool is_real_directory(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The folder at path itself, held against renaming and deletion; invalid unless it is a real
// folder by its handle (Windows opens a junction as itself) and by its name (Wine shows a
// symbolic link to a folder only there). Held, it keeps its name while the handle is open.
HANDLE open_real_folder(const wchar_t* path) {
    HANDLE folder =
        CreateFileW(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder != INVALID_HANDLE_VALUE && (!is_real_directory(attributes_of(folder)) ||
                                           !is_real_directory(GetFileAttributesW(path)))) {
        CloseHandle(folder);
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    return folder;
}

// Makes or meets the folder, the first length units of path, below the held target folder
// whose parent is checked and held already, and checks and holds it in turn.
bool hold_folder_below_target(const wchar_t* path, size_t length) {
    wchar_t folder[path_capacity];
    wmemcpy(folder, path, length);
    folder[length] = L'\0';
    // Its handle and its name tell a link; held, it stays what they told. A final path would
    // tell no more, and Wine names none past 260 units. Below a target folder that was there
    // most folders are there too, and opening first saves a failed call to make each; a first
    // start makes each first.
    HANDLE held = target_absent ? INVALID_HANDLE_VALUE : open_real_folder(folder);
    DWORD error = GetLastError();
    if (held == INVALID_HANDLE_VALUE &&
        (target_absent || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
        ++creation_calls;
        if (!CreateDirectoryW(folder, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
        held = open_real_folder(folder);
    }
    if (held == INVALID_HANDLE_VALUE) {
        return false;
    }
    remember(folder);
    return true;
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

// Holds the target folder as it is, a real folder, and remembers it as made.
bool hold_target_folder() {
    const wchar_t* target = target_directory();
    HANDLE held = open_real_folder(target);
    if (held == INVALID_HANDLE_VALUE) {
        return false;
    }
    remember(target);
    // Wine names no final path longer than 260 units: below such a target folder every file
    // found at a name that is written is replaced rather than written in place.
    target_final_length = final_path_of(held, target_final);
    target_handle = held;
    return true;
}

// Makes the target folder that was missing when the start began, with its missing ancestors,
// and holds it.
bool make_target_folder() {
    const wchar_t* target = target_directory();
    if (!CreateDirectoryW(target, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        seed_with_profile_directory();
        create_containing_directories(target);
        CreateDirectoryW(target, nullptr);
    }
    return hold_target_folder();
}

} // namespace

void hold_target_directory() {
    // A start holds one target folder; tests hold one after another.
    if (target_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(target_handle);
        target_handle = INVALID_HANDLE_VALUE;
        target_final_length = 0;
    }
    const wchar_t* target = target_directory();
    DWORD attributes = GetFileAttributesW(target);
    DWORD error = GetLastError();
    target_absent = attributes == INVALID_FILE_ATTRIBUTES &&
                    (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
    // A missing folder holds nothing to check: it is made and held with the first file.
    if (!target_absent) {
        hold_target_folder();
    }
}

bool target_directory_was_absent() {
    return target_absent;
}

HANDLE target_directory_handle() {
    return target_handle;
}

const wchar_t* target_final_path() {
    return target_final;
}

bool is_reached_in_target(HANDLE file, const wchar_t* path) {
    size_t start = target_length();
    size_t length = wcslen(path);
    if (target_final_length == 0 || start >= length || path[start] != L'\\') {
        return false;
    }
    while (path[start + 1] == L'\\') {
        ++start;
    }
    if (target_final_length + (length - start) >= final_capacity) {
        return false;
    }
    wchar_t expected[final_capacity];
    wmemcpy(expected, target_final, target_final_length);
    wmemcpy(expected + target_final_length, path + start, length - start + 1);
    return is_reached_by(file, expected);
}

bool folders_are_real(const wchar_t* path, FolderMemo& memo) {
    if (target_handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const wchar_t* separator = wcsrchr(path, L'\\');
    size_t folder_length = separator ? static_cast<size_t>(separator - path) : 0;
    size_t start = target_length();
    if (folder_length <= start) {
        return true;
    }
    // What the memo vouches for: its folders up to the last one that path shares.
    size_t same = 0;
    while (same < memo.length && same < folder_length && memo.path[same] == path[same]) {
        ++same;
    }
    while (same > 0 && !((same == memo.length || memo.path[same] == L'\\') &&
                         (same == folder_length || path[same] == L'\\'))) {
        --same;
    }
    if (same == folder_length) {
        return true;
    }
    wchar_t folder[path_capacity];
    for (size_t end = (same > start ? same : start) + 1; end <= folder_length; ++end) {
        if (end == folder_length || path[end] == L'\\') {
            wmemcpy(folder, path, end);
            folder[end] = L'\0';
            if (!is_real_directory(GetFileAttributesW(folder))) {
                memo.length = 0;
                return false;
            }
        }
    }
    wmemcpy(memo.path, path, folder_length);
    memo.length = folder_length;
    return true;
}

bool ensure_directory(const wchar_t* directory) {
    size_t length = wcslen(directory);
    if (is_cached(directory, length)) {
        return true;
    }
    // A drive designator always exists as far as creating directories goes.
    if (length == 2 && directory[1] == L':') {
        return true;
    }
    if (is_within_target_directory(directory, length)) {
        // The target folder is cached once it is held: one that was there at the start must
        // have been held then. Below it, each folder from the top down is checked and held
        // before anything is made in it.
        size_t start = target_length();
        if (target_handle == INVALID_HANDLE_VALUE && !(target_absent && make_target_folder())) {
            return false;
        }
        if (length == start) {
            return true;
        }
        for (size_t end = start + 1; end <= length; ++end) {
            if ((end == length || directory[end] == L'\\') && !is_cached(directory, end) &&
                !hold_folder_below_target(directory, end)) {
                return false;
            }
        }
        return true;
    }
    ++creation_calls;
    if (!CreateDirectoryW(directory, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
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
    // Below the target folder there is nothing above to make: it was made and held first.
    if (is_within_target_directory(directory, wcslen(directory))) {
        return false;
    }
    seed_with_profile_directory();
    // The ancestors' own outcome does not matter: the retry tells whether this one is there.
    create_containing_directories(directory);
    return ensure_directory(directory);
}

int created_directory_count() {
    return created_count;
}

const wchar_t* created_directory(int index) {
    return index >= 0 && index < created_count ? created_directories[index].path : nullptr;
}

unsigned long directory_creation_calls() {
    return creation_calls;
}

} // namespace paths
