#pragma once

namespace paths {

// True when the directory is cached, a drive designator, created, or already there; at or
// below the target directory, one already there must be a folder and not a link.
bool ensure_directory(const wchar_t* directory);
// Makes the directory that contains path, with its missing ancestors. False when it is not
// there afterwards.
bool create_containing_directories(const wchar_t* path);
// Makes the directory with its missing ancestors. False when it is not there afterwards.
bool create_directory_with_ancestors(const wchar_t* directory);

// True when the target directory and every folder between it and path, a path below it, are
// folders and not links.
bool folders_are_real(const wchar_t* path);

// Observation points for tests: the cache and the number of CreateDirectoryW calls.
int created_directory_count();
const wchar_t* created_directory(int index);
unsigned long directory_creation_calls();

} // namespace paths
