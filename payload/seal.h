#pragma once
// Sealed starts, of images built --sealed (every elevated image is): each file of the release
// is opened as itself, refusing writers, renames and deletion, checked by its size and SHA-256
// from the entry index through that handle, and held, with the folders it is in, until the
// process ends, which is after the application has. What was checked is then what the
// application loads, whenever it loads it, and no other program can change it meanwhile.
#include "paths/directories.h"
#include "payload/checksum.h"

#include <cstdint>
#include <windows.h>

namespace payload {

// Starts sealing this start: loads the system's SHA-256. Ends the start with a message when
// the system has none. Call it before the index's checks begin.
void begin_sealing();
bool sealing();

// Opens the file at path, below the target folder, as the start's own (a plain file with one
// name, in real folders, reached by its path) for reading only and refusing every other
// access but reading; true, with the handle held until the process ends, when it holds
// exactly size bytes whose SHA-256 is digest. buffer holds read_buffer_bytes. Without a memo
// its folders are held by this start already (see open_own_file). The main file's
// hold is also handed to the launch (keep_main_file), which lets its copy go once started.
bool seal_file(const wchar_t* path, uint64_t size, const unsigned char* digest,
               unsigned char* buffer, paths::FolderMemo* memo, bool main);
// The same for a file that this start has just written or found written by another start, in
// folders that it holds; false when it is not what was written.
bool seal_written_file(const wchar_t* path, uint64_t size, const unsigned char* digest);
// Whether the open file holds exactly size bytes whose SHA-256 is digest, read from its start;
// the file is left at its start.
bool file_has_content(HANDLE file, uint64_t size, const unsigned char* digest);

} // namespace payload
