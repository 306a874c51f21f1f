#pragma once
// The entry index that onefile-build places beside the payload: each entry's name, size
// and stored checksum in archive order, so that a start can tell which files are current
// without decompressing. A hash over the payload and the index binds the two together:
// the bootstrap uses an index only when the payload is exactly the one it was made from.
//
// Layout, little-endian:
//   0  "QZIX", u32 version 2, u64 payload length, u64 entry count,
//   24 entries: u16 name length n (1..1023), n UTF-16 units, u64 size, u32 checksum,
//   end - 8: u64 binding: XXH64 of the payload seeded with the XXH64 (seed 0) of all the
//   index bytes before it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tools {

// The index of a container, or nullopt when its archive cannot be walked to the
// terminator (such a payload is linked without an index and read as a stream).
std::optional<std::string> derive_entry_index(std::span<const std::uint8_t> container);

} // namespace tools
