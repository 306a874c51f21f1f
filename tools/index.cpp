/*
 * Walks the archive once and turns each entry's name, size and stored checksum into the bytes of
 * the entry index, then appends the hash that ties them to the container. An entry the index
 * cannot describe, or a std::runtime_error on the way, gives nullopt and no partial index.
 */
#include "index.h"

#include "container.h"
#include "payload/xxhash64.h"

#include <stdexcept>

namespace tools {
namespace {

constexpr std::size_t longest_name = 1023;

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

} // namespace

std::optional<std::string> derive_entry_index(std::span<const std::uint8_t> container) {
    // Collected apart from the header, because the count that precedes the entries is known only
    // after the walk.
    std::string entries;
    std::uint64_t count = 0;
    try {
        ArchiveReader reader(container);
        while (auto entry = reader.next_entry()) {
            if (entry->name.empty() || entry->name.size() > longest_name || entry->checksum == 0) {
                return std::nullopt;
            }
            put(entries, entry->name.size(), 2);
            for (char16_t unit : entry->name) {
                put(entries, unit, 2);
            }
            put(entries, entry->size, 8);
            put(entries, entry->checksum, 4);
            ++count;
        }
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    std::string index = "QZIX";
    put(index, 2, 4);
    put(index, container.size(), 8);
    put(index, count, 8);
    index += entries;
    put(index,
        payload::xxh64(container.data(), container.size(),
                       payload::xxh64(index.data(), index.size(), 0)),
        8);
    return index;
}

} // namespace tools
