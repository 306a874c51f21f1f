#pragma once
#include "paths/directories.h"

#include <cstdint>
#include <windows.h>

namespace payload {

// The buffer that a file is read through for its check.
inline constexpr DWORD read_buffer_bytes = 1 << 20;

// Reads the open file from where it stands through buffer (read_buffer_bytes), handing each
// piece read to add: true when it ends after exactly size bytes and add took every piece. The
// size is known, so one byte asked for past it tells a longer file: an open, these reads and a
// close are the fewest calls that see every byte.
template <typename Add>
bool read_exactly(HANDLE file, uint64_t size, unsigned char* buffer, Add add) {
    for (uint64_t left = size;;) {
        DWORD wanted = left < read_buffer_bytes ? static_cast<DWORD>(left) + 1 : read_buffer_bytes;
        DWORD got = 0;
        if (!ReadFile(file, buffer, wanted, &got, nullptr) || got > left || !add(buffer, got)) {
            return false;
        }
        left -= got;
        // A short read is the file's end.
        if (got < wanted) {
            return left == 0;
        }
    }
}

// CRC-32 of the whole open file (read access) with 0 reported as 1; 0 when no checksum can be
// made, an empty file among them.
uint32_t open_file_checksum(HANDLE file);
// The same for the file at path. With a memo, path is below the target folder and only the
// start's own file counts (see open_own_file); anything else gives 0, so that a link or a
// second name of a file elsewhere is written anew.
uint32_t file_checksum(const wchar_t* path, paths::FolderMemo* memo = nullptr);
// Opens the file at path, below the target folder, as itself, for reading with full sharing
// (the running application may hold its own files) unless told otherwise, when it may be the
// start's own: a file with one name, in real folders, whose content the caller judges (a link
// that Windows opens as itself has none). Without a memo the caller holds its folders, checked
// already. INVALID_HANDLE_VALUE otherwise.
HANDLE open_own_file(const wchar_t* path, DWORD flags, paths::FolderMemo* memo,
                     DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);

// Opens the main file at path as the start's own and reached through real folders, for
// reading only and refusing writers, renames and deletion: what is checked through this handle
// is what runs while it is open. INVALID_HANDLE_VALUE otherwise, with the open's error, or
// ERROR_CANT_ACCESS_FILE for a file that is not the start's own.
HANDLE open_main_file(const wchar_t* path);
// CRC-32 of the whole open file from its start, read through it, with 0 reported as 1 (an
// empty file gives 1); 0 when it cannot be read.
uint32_t checksum_held_file(HANDLE file);
// Keeps the main file, opened by open_main_file and found current, open until the launch,
// which hands nullptr to close it; kept_main_file is null while none is kept.
void keep_main_file(HANDLE file);
HANDLE kept_main_file();

} // namespace payload
