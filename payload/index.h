#pragma once
// The entry index: lets a start decide which files are current without decompressing.
//
// Layout, little-endian:
//   0  "QZIX"          magic
//   4  u32 1           version
//   8  u64             length of the payload the index was made from
//   16 u64             number of entries
//   24 u32             binding: CRC-32 of the payload bytes, continued over the index's
//                      bytes 0..24 and 28..end
//   28 entries in archive order: u16 name length n (1..1023), n UTF-16 units, u64 size,
//      u32 entry checksum
#include <cstdint>
#include <windows.h>

namespace payload {

struct IndexEntry {
    const unsigned char* name_units; // n little-endian UTF-16 units, not terminated
    unsigned name_length;
    uint64_t size;
    uint32_t checksum;
};

class IndexReader {
  public:
    IndexReader(const unsigned char* index, uint64_t length);
    // False at the end of the entries.
    bool next(IndexEntry& entry);

  private:
    const unsigned char* at_;
    const unsigned char* end_;
};

// Checks the header and that every entry lies within the index; the binding to the
// payload is checked separately, since that means reading the whole payload.
bool index_is_well_formed(const unsigned char* index, uint64_t length, uint64_t payload_length);

// Computes the binding on a thread of its own, so that it overlaps with checksumming the
// files; null when the thread cannot be started.
HANDLE start_binding_check(const unsigned char* payload, uint64_t payload_length,
                           const unsigned char* index, uint64_t index_length);
// Waits for the check and tells whether the index belongs to the payload.
bool binding_holds(HANDLE check);

} // namespace payload
