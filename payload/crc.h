#pragma once
#include <cstdint>

namespace payload {

// The standard CRC-32 (zlib's crc32) of count bytes, continued from crc: 0 starts a new
// one, and a CRC so far continues it over the next piece.
uint32_t crc32_of(uint32_t crc, const void* bytes, uint64_t count);

} // namespace payload
