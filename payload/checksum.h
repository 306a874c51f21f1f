#pragma once
#include <cstdint>

namespace payload {

// CRC-32 of the whole file with 0 reported as 1; 0 when no checksum can be made.
uint32_t file_checksum(const wchar_t* path);

} // namespace payload
