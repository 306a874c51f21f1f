#pragma once
// Files made new at a name without trusting what stands there. A symbolic link, a junction
// or a second name of a file elsewhere may have been put at any name below a folder that
// other processes can write; opening such a name for writing, or deleting it, can reach the
// file it leads to. These routines act on a file through a handle of their own: the new file
// is made under a fresh name beside the wanted one and then renamed over it, which replaces
// whatever was at the name as a name.
#include "paths/expand.h"

#include <cstddef>
#include <windows.h>

namespace paths {

// path with its last component replaced by "~onefile-<pid>-<n>.tmp", a name of its own in
// this process; false when it does not fit the path buffers.
bool name_beside(const wchar_t* path, wchar_t* name);
// A new, empty file in the folder of path under a name of its own, open for writing and for
// renaming or deleting through the handle; INVALID_HANDLE_VALUE when none can be made.
HANDLE create_file_beside(const wchar_t* path);
// Gives the open file (or folder) the name path, replacing what is there when asked to. False
// when the name cannot be taken (something that is not replaced stands there, a folder, or a
// file in use that may not be replaced).
bool move_open_file(HANDLE file, const wchar_t* path, bool replace = true);
// Deletes the open file, or empty folder, through its handle; it goes when the last handle
// closes. False when it cannot go (a folder that is not empty, a file marked read-only).
bool delete_open_file(HANDLE file);
// True when the open file is a plain file with one name: not a link, not a folder, not a file
// that other names lead to as well.
bool is_single_plain_file(HANDLE file);
// The second half of that alone: not a folder, and no other name leads to it.
bool has_one_name(HANDLE file);
// The open file's or folder's attributes; INVALID_FILE_ATTRIBUTES when they cannot be read.
// Cheaper than GetFileInformationByHandle, which also asks for the volume's serial number and
// costs half a millisecond under Wine.
DWORD attributes_of(HANDLE file);
// Room for a final path: a path within path_capacity and the "\\?\UNC\" the system puts first.
constexpr size_t final_capacity = path_capacity + 8;
// The path the open file or folder has reached, in the form the system gives (long names,
// the volume as a drive or share) into path (final_capacity units); its length, 0 on failure.
size_t final_path_of(HANDLE file, wchar_t* path);
// True when the open file's final path is final_form, a path made from another final path, as
// the file system compares names: short names, mapped drives and letter case cannot fool it.
// Windows opens a link itself when asked to, and marks it; Wine shows a symbolic link to a
// file as that file and opens what it leads to. The path the handle has reached tells both.
bool is_reached_by(HANDLE file, const wchar_t* final_form);

} // namespace paths
