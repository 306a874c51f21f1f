#pragma once
// The entry index: lets a start decide which files are current without decompressing.
//
// The layout and the binding to the payload are in <onefile/format.h>.
#include <cstdint>

namespace payload {

struct IndexEntry {
    const unsigned char* name_units; // name_length little-endian UTF-16 units, no terminator
    unsigned name_length;
    uint64_t size;
    uint32_t checksum;
    // The content's SHA-256, 32 bytes; null in an index made before digests.
    const unsigned char* digest;
};

// Checks the header, that every entry lies within the index and that the index is bound to
// this payload, records where each entry starts, and starts the threads that checksum
// entries ahead. False for an index that cannot be used.
bool open_index(const unsigned char* payload, uint64_t payload_length, const unsigned char* index,
                uint64_t index_length);
uint64_t index_entry_count();
IndexEntry index_entry(uint64_t number);
// The entry's name, terminated, into name (at least 1024 units).
void index_entry_name(uint64_t number, wchar_t* name);

// The file checksum of an entry's target file. A helper thread checksums the entries ahead
// of the caller, which takes them in order; what the helper found must be what the caller
// would find at the entry's turn, so the caller stops it before writing a file that another
// entry may name as well.
uint32_t entry_file_checksum(uint64_t number, const wchar_t* path);
// True when no two entries can name the same file, so that writing one entry's file
// leaves what the helper found for the others valid.
bool index_names_distinct_files();
// Ends the work ahead, where the caller is about to change what it may have read; from
// then on each checksum is made when it is asked for.
void stop_checking_ahead();
// Ends the helper and frees what open_index took.
void close_index();

} // namespace payload
