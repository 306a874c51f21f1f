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

struct TargetFile {
    base::FileHandle handle;
    // Written beside the name, and renamed over it at the close.
    bool replacing = false;
};

enum class TargetOpen { opened, current, failed };
// Opens path for writing, created or emptied, refusing other writers. It waits, for a while,
// for a concurrent start that writes the file or checksums it, and for as long for a process
// that holds the file without sharing it; a file that has become current meanwhile, as
// another start may make it, is taken as it is and never cut.
TargetOpen open_target_file(const wchar_t* path, uint32_t checksum, TargetFile& file);
// Closes the file, putting a replacement in its place. False when a replacement could not
// take the name and the file there has not become current meanwhile.
bool close_target_file(TargetFile& file, const wchar_t* path, uint32_t checksum);

// The two ways writing a file fails: its open, or a write with the system's error code.
[[noreturn]] void stop_open_failure(const wchar_t* path);
[[noreturn]] void stop_write_failure(unsigned long code);

} // namespace payload
