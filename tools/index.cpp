#include "index.h"

#include "container.h"

#include <stdexcept>

namespace tools {
namespace {

constexpr std::size_t header_size = 28;
constexpr std::size_t binding_offset = 24;
constexpr std::size_t longest_name = 1023;

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

} // namespace

std::optional<std::string> derive_entry_index(std::span<const std::uint8_t> container) {
    std::string index = "QZIX";
    put(index, 1, 4);
    put(index, container.size(), 8);
    put(index, 0, 8); // entry count, filled in below
    put(index, 0, 4); // binding, filled in below
    std::uint64_t count = 0;
    try {
        ArchiveReader reader(container);
        while (auto entry = reader.next_entry()) {
            if (entry->name.empty() || entry->name.size() > longest_name || entry->checksum == 0) {
                return std::nullopt;
            }
            put(index, entry->name.size(), 2);
            for (char16_t unit : entry->name) {
                put(index, unit, 2);
            }
            put(index, entry->size, 8);
            put(index, entry->checksum, 4);
            ++count;
        }
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    std::string count_bytes;
    put(count_bytes, count, 8);
    index.replace(16, 8, count_bytes);

    std::uint32_t crc = crc32_update(0, container.data(), container.size());
    crc = crc32_update(crc, index.data(), binding_offset);
    crc = crc32_update(crc, index.data() + header_size, index.size() - header_size);
    std::string binding;
    put(binding, crc, 4);
    index.replace(binding_offset, 4, binding);
    return index;
}

} // namespace tools
