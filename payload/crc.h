#pragma once
#include <cstdint>

namespace payload {

// The standard CRC-32 (zlib's crc32) of count bytes, continued from crc: 0 starts a new
// one, and a CRC so far continues it over the next piece.
uint32_t crc32_of(uint32_t crc, const void* bytes, uint64_t count);

// The checksum an entry records for content whose CRC-32 is crc: 0 is kept for "no
// checksum", so a CRC of 0 is recorded as 1.
inline uint32_t entry_checksum(uint32_t crc) {
    return crc != 0 ? crc : 1;
}

} // namespace payload
