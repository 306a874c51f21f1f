#pragma once
// The entry index that onefile-build places beside the payload: each entry's name, size,
// stored checksum and SHA-256 in archive order, so that a start can tell which files are current
// without decompressing. A hash over the payload and the index binds the two together:
// the bootstrap uses an index only when the payload is exactly the one it was made from.
// The layout and the binding are in <onefile/format.h>.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tools {

// Why a container has no index.
struct IndexFault {
    std::string what;
    // What every start of an image around the container prints and ends with, or empty
    // when starts can still unpack it.
    std::string start_message;
};

// The index of a container, or nullopt when its archive cannot be walked to the
// terminator (such a payload is linked without an index and read as a stream); fault,
// when given, then says why.
std::optional<std::string> derive_entry_index(std::span<const std::uint8_t> container,
                                              IndexFault* fault = nullptr);

} // namespace tools
