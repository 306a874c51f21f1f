#pragma once

namespace paths {

// True when the directory is cached, a drive designator, created, or already there.
bool ensure_directory(const wchar_t* directory);
// Makes the directory that contains path, with its missing ancestors.
void create_containing_directories(const wchar_t* path);

// Observation points for tests: the cache and the number of CreateDirectoryW calls.
int created_directory_count();
const wchar_t* created_directory(int index);
unsigned long directory_creation_calls();

} // namespace paths
