/*
 * Turns a flat list of resources into section bytes in two passes over the sorted list. The first
 * pass adds up sizes and so fixes where each directory, data entry and block of data will lie; the
 * second writes them at those offsets into a string already of its final size. A resource's
 * position in the sorted list also picks its language directory, data entry and data offset, so
 * the order must not change between the passes.
 */
#include "tools/image/resource_section.h"

#include <onefile/format.h>

#include <algorithm>
#include <stdexcept>

namespace tools {
namespace {

constexpr std::uint32_t western_code_page = 1252;
// Marks an entry's target as another directory; without it the target is a data entry.
constexpr std::uint32_t subdirectory_flag = 0x80000000u;
constexpr std::size_t directory_header_size = 16;
constexpr std::size_t directory_entry_size = 8;
constexpr std::size_t data_entry_size = 16;

void put_le16(std::string& out, std::size_t at, std::uint16_t value) {
    onefile::format::put_le(reinterpret_cast<unsigned char*>(&out[at]), value, 2);
}

void put_le32(std::string& out, std::size_t at, std::uint32_t value) {
    onefile::format::put_le(reinterpret_cast<unsigned char*>(&out[at]), value, 4);
}

// Rounds up to a multiple of 8: 13 becomes 20 and is cut to 16, while 16 becomes 23 and is cut
// back to 16.
std::size_t align8(std::size_t value) {
    return (value + 7) & ~std::size_t(7);
}

// A directory of numbered entries only: characteristics, time stamp and version all 0.
void put_directory(std::string& out, std::size_t at, std::size_t entries) {
    // Offset 14 holds the count of numbered entries; the header's other bytes keep the zeros the
    // string was created with.
    put_le16(out, at + 14, static_cast<std::uint16_t>(entries));
}

void put_entry(std::string& out, std::size_t directory, std::size_t index, std::uint32_t id,
               std::uint32_t target) {
    const std::size_t at = directory + directory_header_size + directory_entry_size * index;
    put_le32(out, at, id);
    put_le32(out, at + 4, target);
}

} // namespace

std::string resource_section(std::vector<Resource> resources, std::uint32_t rva) {
    // The format wants ascending ids, and both the search for twins and the grouping by type below
    // compare neighbours only.
    std::sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
        return a.type != b.type ? a.type < b.type : a.id < b.id;
    });
    const auto twin = std::adjacent_find(resources.begin(), resources.end(), [](auto& a, auto& b) {
        return a.type == b.type && a.id == b.id;
    });
    if (twin != resources.end())
        throw std::runtime_error("two resources of type " + std::to_string(twin->type) +
                                 " have the id " + std::to_string(twin->id));
    std::vector<std::uint16_t> types;
    for (const Resource& resource : resources)
        if (types.empty() || types.back() != resource.type)
            types.push_back(resource.type);

    // Layout: the root, one directory per type, one per resource (its language level),
    // the data entries, then the data.
    const std::size_t root_size = directory_header_size + directory_entry_size * types.size();
    // With two resources of one type and one of another, the root takes 32 bytes, the type
    // directories start at 32 and 64, the language directories at 88, the data entries at 160 and
    // the data at 208.
    std::size_t size = root_size;
    std::vector<std::size_t> type_directories;
    for (std::uint16_t type : types) {
        type_directories.push_back(size);
        const auto count = std::count_if(resources.begin(), resources.end(),
                                         [&](const Resource& r) { return r.type == type; });
        size += directory_header_size + directory_entry_size * static_cast<std::size_t>(count);
    }
    const std::size_t language_directories = size;
    size += (directory_header_size + directory_entry_size) * resources.size();
    const std::size_t data_entries = size;
    size += data_entry_size * resources.size();
    std::vector<std::size_t> data_offsets;
    for (const Resource& resource : resources) {
        // Padding is added before the offset is recorded, so each block's start is aligned and
        // nothing follows the last block.
        size = align8(size);
        data_offsets.push_back(size);
        size += resource.data.size();
    }

    std::string out(size, '\0');
    put_directory(out, 0, types.size());
    std::size_t resource_index = 0;
    for (std::size_t t = 0; t < types.size(); ++t) {
        const std::size_t directory = type_directories[t];
        put_entry(out, 0, t, types[t], static_cast<std::uint32_t>(directory) | subdirectory_flag);
        std::size_t in_type = 0;
        for (; resource_index < resources.size() && resources[resource_index].type == types[t];
             ++resource_index, ++in_type) {
            const std::size_t language =
                language_directories +
                (directory_header_size + directory_entry_size) * resource_index;
            put_entry(out, directory, in_type, resources[resource_index].id,
                      static_cast<std::uint32_t>(language) | subdirectory_flag);
            put_directory(out, language, 1);
            const std::size_t data_entry = data_entries + data_entry_size * resource_index;
            put_entry(out, language, 0, 0, static_cast<std::uint32_t>(data_entry));
            // Directory targets count from the section's start, but this field is an image
            // address: data at 208 in a section at 0x5000 gives 0x50D0.
            put_le32(out, data_entry,
                     rva + static_cast<std::uint32_t>(data_offsets[resource_index]));
            put_le32(out, data_entry + 4,
                     static_cast<std::uint32_t>(resources[resource_index].data.size()));
            put_le32(out, data_entry + 8, western_code_page);
            std::copy(resources[resource_index].data.begin(), resources[resource_index].data.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(data_offsets[resource_index]));
        }
        put_directory(out, directory, in_type);
    }
    return out;
}

} // namespace tools
