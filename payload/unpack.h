#pragma once
#include <cstdint>

namespace payload {

// Writes every archive entry below the target directory, skipping files that are
// already current, and records the first entry's path.
void unpack_payload();

// Opens the image's entry index, if it has a usable one, and starts checksumming the files
// it names on other threads, which only read. The target directory must be final.
void start_index_checks();
void start_index_checks(const unsigned char* payload, uint64_t payload_length,
                        const unsigned char* index, uint64_t index_length);
// Does what unpack_payload does through the image's entry index, decompressing only as far as the
// last file that needs writing; uses the index that start_index_checks opened, or opens it. False,
// with nothing on disk changed, when the image has no index or one that does not belong to its
// payload.
bool unpack_with_index();
bool unpack_with_index(const unsigned char* payload, uint64_t payload_length,
                       const unsigned char* index, uint64_t index_length);
// Full path of the first archive entry; empty when the archive has none.
const wchar_t* launch_path();
// The first archive entry's stored checksum.
uint32_t launch_checksum();

} // namespace payload
