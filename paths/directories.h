#pragma once
#include "paths/expand.h"

#include <cstddef>
#include <windows.h>

namespace paths {

// Holds the target folder open without delete sharing until the process ends, so that it
// cannot be renamed away or swapped for a link while the start relies on it; it must be a real
// folder, not a link. A missing one is made and held when the first file needs it. The target
// directory must be final.
void hold_target_directory();
// Whether the target folder was missing when it was held.
bool target_directory_was_absent();
// The held target folder and the path its handle reached (a final path); INVALID_HANDLE_VALUE
// and "" when it is not held.
HANDLE target_directory_handle();
const wchar_t* target_final_path();
// True when the open file or folder was reached at path, a path below the target directory,
// through real folders: its final path is the target folder's followed by the rest of path.
bool is_reached_in_target(HANDLE file, const wchar_t* path);

// The folder a thread last found real below the target folder, so that the files of one
// folder cost one look.
struct FolderMemo {
    wchar_t path[path_capacity];
    size_t length = 0;
};
// True when the target folder is held and every folder between it and path, a path below it,
// is a real folder and not a link, as far as its name shows.
bool folders_are_real(const wchar_t* path, FolderMemo& memo);

// True when the directory is cached, a drive designator, created, or already there. At or below
// the target folder it must be a real folder reached through real folders, each checked from
// the target folder down and held like the target folder: the cache holds only such folders.
bool ensure_directory(const wchar_t* directory);
// Makes the directory that contains path, with its missing ancestors. False when it is not
// there afterwards.
bool create_containing_directories(const wchar_t* path);
// Makes the directory with its missing ancestors. False when it is not there afterwards.
bool create_directory_with_ancestors(const wchar_t* directory);

// Observation points for tests: the cache and the number of CreateDirectoryW calls.
int created_directory_count();
const wchar_t* created_directory(int index);
unsigned long directory_creation_calls();

} // namespace paths
