#pragma once
#include <cstdint>

namespace payload {

// CRC-32 of the whole file with 0 reported as 1; 0 when no checksum can be made. With
// single_plain, also 0 for a link or a file with other names: the file a start launches must
// be its own, so such a file is written anew.
uint32_t file_checksum(const wchar_t* path, bool single_plain = false);

} // namespace payload
