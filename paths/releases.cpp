#include "paths/releases.h"

#include "base/handles.h"
#include "paths/directories.h"
#include "paths/expand.h"
#include "paths/files.h"
#include "paths/program.h"

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <onefile/format.h>
#include <windows.h>

namespace paths {
namespace {

namespace format = onefile::format;
using base::FileHandle;

// The removal gives up after this long; what is left waits for a later start.
constexpr ULONGLONG removal_budget_ms = 2000;
constexpr int name_attempts = 16;
constexpr auto removed_infix = format::widen<wchar_t>(format::removed_release_infix);

struct Release {
    wchar_t name[format::release_digits + 1];
    FILETIME started;
};

// The held release folder, open until the process ends.
HANDLE held_folder = INVALID_HANDLE_VALUE;
uint32_t releases_kept = 0;
// The folder that holds the releases, as the handle on the held one reached it: a path
// without links, in the "\\?\" form.
wchar_t releases_folder[path_capacity];
size_t releases_folder_length = 0;
wchar_t own_release[format::release_digits + 1];
FILETIME own_mark;

// The release folders that may go, most recently started first, and whether renamed folders
// wait: the listing that decides whether removal needs a thread at all.
Release* older_releases = nullptr;
size_t older_count = 0;
bool renamed_found = false;

HANDLE removal_thread = nullptr;
std::atomic<bool> stop_requested{false};
ULONGLONG deadline = 0;
// Names given to renamed folders, unique within this process.
LONG renamed_count = 0;

bool should_stop() {
    return stop_requested.load(std::memory_order_relaxed) || GetTickCount64() >= deadline;
}

bool is_real_folder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Puts "\" and name after the first length units of path; false, with those units left as
// they were, when that does not fit.
bool append_name(wchar_t* path, size_t length, const wchar_t* name) {
    size_t name_length = wcslen(name);
    if (length + 1 + name_length >= path_capacity) {
        return false;
    }
    path[length] = L'\\';
    wmemcpy(path + length + 1, name, name_length + 1);
    return true;
}

// Opens what path names itself, for renaming or deleting through the handle: invalid when it
// is in use by a holder that does not share deletion, or when the handle reached something
// else (Wine opens what a link leads to).
FileHandle open_at(const wchar_t* path, DWORD access, DWORD sharing, DWORD& attributes) {
    FileHandle item(
        CreateFileW(path, FILE_READ_ATTRIBUTES | access, sharing, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    attributes = item ? attributes_of(item.get()) : INVALID_FILE_ATTRIBUTES;
    if (item && (attributes == INVALID_FILE_ATTRIBUTES || !is_reached_by(item.get(), path))) {
        item.reset();
    }
    return item;
}

// Calls visit(name, attributes, last write time) with every entry of the open folder, "." and
// ".." aside, until it returns false; false when the listing did not reach the end. The
// folder's own handle lists it: listing it by path would open it again, which Wine refuses
// while this handle may delete it.
template <class Visit> bool for_each_entry(HANDLE folder, Visit&& visit) {
    alignas(FILE_ID_BOTH_DIR_INFO) unsigned char listing[2048];
    wchar_t name[MAX_PATH];
    while (GetFileInformationByHandleEx(folder, FileIdBothDirectoryInfo, listing, sizeof listing)) {
        for (size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing + at);
            size_t length = entry->FileNameLength / sizeof(wchar_t);
            if (length >= MAX_PATH) {
                return false;
            }
            wmemcpy(name, entry->FileName, length);
            name[length] = L'\0';
            FILETIME written = {entry->LastWriteTime.LowPart,
                                static_cast<DWORD>(entry->LastWriteTime.HighPart)};
            if (wcscmp(name, L".") != 0 && wcscmp(name, L"..") != 0 &&
                !visit(name, entry->FileAttributes, written)) {
                return false;
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            at += entry->NextEntryOffset;
        }
    }
    return GetLastError() == ERROR_NO_MORE_FILES;
}

// Deletes what the first length units of path name, and for a folder everything below it,
// each through a handle that has reached exactly its own path: a link is removed as a link on
// Windows, and left under Wine, which would delete what it leads to; nothing reached through
// one is touched. True when all of it went.
bool remove_tree(wchar_t* path, size_t length, DWORD listed_attributes) {
    if (should_stop()) {
        return false;
    }
    DWORD attributes;
    FileHandle item = open_at(path,
                              DELETE | FILE_WRITE_ATTRIBUTES |
                                  (is_real_folder(listed_attributes) ? FILE_LIST_DIRECTORY : 0),
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, attributes);
    if (!item) {
        return false;
    }
    if (is_real_folder(attributes)) {
        bool whole = true;
        bool listed = for_each_entry(
            item.get(), [&](const wchar_t* name, DWORD entry_attributes, const FILETIME&) {
                whole = append_name(path, length, name) &&
                        remove_tree(path, length + 1 + wcslen(name), entry_attributes) && whole;
                path[length] = L'\0';
                return !should_stop();
            });
        if (!listed || !whole) {
            return false;
        }
    }
    // A read-only file refuses deletion.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic = {};
        DWORD writable = attributes & ~FILE_ATTRIBUTE_READONLY;
        basic.FileAttributes = writable ? writable : FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(item.get(), FileBasicInfo, &basic, sizeof basic);
    }
    return delete_open_file(item.get());
}

// Renames the release folder of that name to a removed release's name. The handle refuses
// to open while a start holds the folder, and the rename fails on Windows while a program
// runs from it: a folder in use keeps its name.
void rename_release(const wchar_t* name) {
    wchar_t path[path_capacity];
    wmemcpy(path, releases_folder, releases_folder_length + 1);
    if (!append_name(path, releases_folder_length, name)) {
        return;
    }
    DWORD attributes;
    FileHandle folder = open_at(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, attributes);
    if (!folder || !is_real_folder(attributes)) {
        return;
    }
    wchar_t* suffix = path + releases_folder_length + 1 + format::release_digits;
    size_t suffix_room = path_capacity - (suffix - path);
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        if (swprintf(suffix, suffix_room, L"%ls%lx-%lx", removed_infix.units,
                     static_cast<unsigned long>(GetCurrentProcessId()),
                     static_cast<unsigned long>(InterlockedIncrement(&renamed_count))) < 0 ||
            move_open_file(folder.get(), path, false) || GetLastError() != ERROR_ALREADY_EXISTS) {
            return;
        }
    }
}

// The folder that holds the releases, open for listing.
FileHandle open_releases_folder() {
    DWORD attributes;
    return open_at(releases_folder, FILE_LIST_DIRECTORY,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, attributes);
}

int more_recent_first(const void* left, const void* right) {
    return CompareFileTime(&static_cast<const Release*>(right)->started,
                           &static_cast<const Release*>(left)->started);
}

// Lists the release folders that may go, besides the held one, and whether renamed folders
// wait; true when there is anything to remove. A folder marked after the held one belongs to a
// start that came later and may not hold its folder yet, so it never goes.
bool list_older_releases() {
    FileHandle folder = open_releases_folder();
    if (!folder) {
        return false;
    }
    size_t capacity = 0;
    for_each_entry(folder.get(), [&](const wchar_t* name, DWORD attributes,
                                     const FILETIME& written) {
        if (!is_real_folder(attributes)) {
            return true;
        }
        renamed_found = renamed_found || format::is_removed_release_name(name);
        if (!format::is_release_name(name) || wcscmp(name, own_release) == 0 ||
            CompareFileTime(&written, &own_mark) >= 0) {
            return true;
        }
        if (older_count == capacity) {
            capacity = capacity ? 2 * capacity : 16;
            auto* grown =
                static_cast<Release*>(realloc(older_releases, capacity * sizeof *older_releases));
            if (!grown) {
                return false;
            }
            older_releases = grown;
        }
        wmemcpy(older_releases[older_count].name, name, format::release_digits + 1);
        older_releases[older_count].started = written;
        ++older_count;
        return true;
    });
    if (older_count > 0) {
        qsort(older_releases, older_count, sizeof *older_releases, more_recent_first);
    }
    return older_count > releases_kept - 1 || renamed_found;
}

// Deletes every renamed folder: those just renamed, and those that earlier starts could not
// delete whole.
void remove_renamed_releases() {
    FileHandle folder = open_releases_folder();
    if (!folder) {
        return;
    }
    wchar_t path[path_capacity];
    wmemcpy(path, releases_folder, releases_folder_length + 1);
    for_each_entry(folder.get(), [&](const wchar_t* name, DWORD attributes, const FILETIME&) {
        if (is_real_folder(attributes) && format::is_removed_release_name(name) &&
            append_name(path, releases_folder_length, name)) {
            remove_tree(path, releases_folder_length + 1 + wcslen(name), attributes);
            path[releases_folder_length] = L'\0';
        }
        return !should_stop();
    });
}

// Renames the release folders past the keep - 1 most recently started, then deletes every
// renamed folder.
DWORD WINAPI remove_old_releases(void*) {
    // Below the application's own work, which has just begun.
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
    for (size_t i = releases_kept - 1; i < older_count && !should_stop(); ++i) {
        rename_release(older_releases[i].name);
    }
    remove_renamed_releases();
    return 0;
}

} // namespace

void hold_release_folder(uint32_t keep) {
    const wchar_t* target = target_directory();
    const wchar_t* name = wcsrchr(target, L'\\');
    // The target folder is held from the start's beginning, before its first check, whatever
    // it is; a missing one is made and held here, before anything is written, and marked as
    // the release started now.
    if (keep == 0 || !name || !format::is_release_name(name + 1) || !ensure_directory(target)) {
        return;
    }
    HANDLE folder = target_directory_handle();
    size_t length = wcslen(target_final_path());
    if (length >= path_capacity) {
        return;
    }
    wmemcpy(releases_folder, target_final_path(), length + 1);
    wchar_t* own = wcsrchr(releases_folder, L'\\');
    if (!own || !format::is_release_name(own + 1)) {
        return;
    }
    GetSystemTimeAsFileTime(&own_mark);
    SetFileTime(folder, nullptr, nullptr, &own_mark);
    wmemcpy(own_release, own + 1, format::release_digits + 1);
    *own = L'\0';
    releases_folder_length = static_cast<size_t>(own - releases_folder);
    releases_kept = keep;
    held_folder = folder;
}

void start_removing_old_releases() {
    if (held_folder == INVALID_HANDLE_VALUE) {
        return;
    }
    deadline = GetTickCount64() + removal_budget_ms;
    // Most starts find nothing to remove, and under Wine a thread costs ten times the listing
    // (3.7 ms against 0.3).
    if (list_older_releases()) {
        removal_thread = CreateThread(nullptr, 0, remove_old_releases, nullptr, 0, nullptr);
    }
}

void stop_removing_old_releases() {
    stop_requested.store(true, std::memory_order_relaxed);
    base::Thread thread(removal_thread);
    removal_thread = nullptr;
    thread.join();
}

} // namespace paths
