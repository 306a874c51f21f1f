#include "tools/archive/index.h"

#include "tools/archive/container.h"
#include "tools/base/digest.h"

#include <onefile/format.h>
#include <stdexcept>
#include <vector>

namespace tools {

namespace format = onefile::format;

namespace {

constexpr char header_message[] = "Error, couldn't find attached data header.";
constexpr char decode_message[] = "Error, couldn't decode attached data.";

std::optional<std::string> refuse(IndexFault* fault, std::string what, std::string message) {
    if (fault != nullptr) {
        *fault = {std::move(what), std::move(message)};
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> derive_entry_index(std::span<const std::uint8_t> container,
                                              IndexFault* fault) {
    std::string entries;
    std::uint64_t count = 0;
    std::vector<unsigned char> content(1 << 20);
    bool header_read = false;
    try {
        ArchiveReader reader(container);
        header_read = true;
        while (auto entry = reader.next_entry()) {
            // A stored checksum of 0 never matches a file, so starts rewrite that file
            // every time but succeed.
            if (entry->checksum == 0) {
                return refuse(fault, describe_entry(*entry) + " stores the checksum 0", "");
            }
            format::append_le(entries, entry->name.size(), 2);
            for (char16_t unit : entry->name) {
                format::append_le(entries, unit, 2);
            }
            format::append_le(entries, entry->size, format::size_field_bytes);
            format::append_le(entries, entry->checksum, format::checksum_field_bytes);
            // The walk decodes every entry's content anyway: the digest costs the hashing.
            Sha256 hash;
            while (std::size_t got = reader.read_content(content.data(), content.size())) {
                hash.update(content.data(), got);
            }
            const Digest digest = hash.finish();
            entries.append(digest.begin(), digest.end());
            ++count;
        }
    } catch (const std::runtime_error& error) {
        // The bootstrap checks the same header bytes, and reads the archive stream to its
        // terminator as the reader does.
        return refuse(fault, error.what(), header_read ? decode_message : header_message);
    }
    std::string index(std::begin(format::index_magic), std::end(format::index_magic));
    format::append_le(index, format::index_version, 4);
    format::append_le(index, container.size(), 8);
    format::append_le(index, count, 8);
    index += entries;
    format::append_le(
        index,
        format::index_binding(container.data(), container.size(), index.data(), index.size()),
        format::index_binding_size);
    return index;
}

} // namespace tools
