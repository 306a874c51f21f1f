#pragma once
// Writing one file below the target folder, the same way on both paths of unpacking.
//
// A name that is new, or that holds a plain file with no other name, is written in place, as
// every first start does. Anything else found at the name (a symbolic link or junction, a
// second name of a file elsewhere, a folder) is never written through: the content goes to a
// new file beside it, which takes the name when it is closed.
#include "base/handles.h"

#include <cstdint>

namespace payload {

// What a file must hold to count as current: its size, its entry checksum and, in an index of
// digests, the SHA-256 of its content, by which a sealed start judges it.
struct Content {
    uint64_t size;
    uint32_t checksum;
    const unsigned char* digest;
};

struct TargetFile {
    base::FileHandle handle;
    // Written beside the name, and renamed over it at the close.
    bool replacing = false;
};

enum class TargetOpen { opened, current, failed };
// Opens path for writing, created or emptied, refusing other writers. It waits, for a while,
// for a concurrent start that writes the file or checksums it, and for as long for a process
// that holds the file without sharing it; a file that has become current meanwhile, as
// another start may make it, is taken as it is and never cut. A sealed start holds a file it
// takes as current (see payload/seal.h).
TargetOpen open_target_file(const wchar_t* path, const Content& content, TargetFile& file);
// Closes the file, putting a replacement in its place; a sealed start then holds it. False when
// a replacement could not take the name and the file there has not become current meanwhile,
// or, sealed, when the file is not what was written once it is held.
bool close_target_file(TargetFile& file, const wchar_t* path, const Content& content);

// The two ways writing a file fails: its open, or a write with the system's error code.
[[noreturn]] void stop_open_failure(const wchar_t* path);
[[noreturn]] void stop_write_failure(unsigned long code);

} // namespace payload
