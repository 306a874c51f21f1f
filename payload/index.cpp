#include "payload/index.h"

#include <cstring>
#include <zlib.h>

namespace payload {
namespace {

constexpr size_t header_size = 28;
constexpr size_t binding_offset = 24;

uint64_t little_endian(const unsigned char* bytes, unsigned count) {
    uint64_t value = 0;
    for (unsigned i = count; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

uLong crc_of(uLong crc, const unsigned char* bytes, uint64_t count) {
    // crc32 takes a 32-bit length.
    constexpr uint64_t piece = 1u << 30;
    while (count > 0) {
        uInt k = static_cast<uInt>(count < piece ? count : piece);
        crc = crc32(crc, bytes, k);
        bytes += k;
        count -= k;
    }
    return crc;
}

struct BindingCheck {
    const unsigned char* payload;
    uint64_t payload_length;
    const unsigned char* index;
    uint64_t index_length;
    bool holds;
};

BindingCheck binding_check;

DWORD WINAPI check_binding(void* argument) {
    auto* check = static_cast<BindingCheck*>(argument);
    uLong crc = crc_of(crc32(0, Z_NULL, 0), check->payload, check->payload_length);
    crc = crc_of(crc, check->index, binding_offset);
    crc = crc_of(crc, check->index + header_size, check->index_length - header_size);
    check->holds = static_cast<uint32_t>(crc) ==
                   static_cast<uint32_t>(little_endian(check->index + binding_offset, 4));
    return 0;
}

} // namespace

IndexReader::IndexReader(const unsigned char* index, uint64_t length)
    : at_(index + header_size), end_(index + length) {}

bool IndexReader::next(IndexEntry& entry) {
    // Every field is bounds-checked: the index is read before the payload vouches for it.
    if (end_ - at_ < 2) {
        return false;
    }
    unsigned length = static_cast<unsigned>(little_endian(at_, 2));
    if (length == 0 || length > 1023 || static_cast<uint64_t>(end_ - at_) < 2 + 2 * length + 12) {
        return false;
    }
    entry.name_units = at_ + 2;
    entry.name_length = length;
    at_ += 2 + 2 * length;
    entry.size = little_endian(at_, 8);
    entry.checksum = static_cast<uint32_t>(little_endian(at_ + 8, 4));
    at_ += 12;
    return true;
}

bool index_is_well_formed(const unsigned char* index, uint64_t length, uint64_t payload_length) {
    if (length < header_size || memcmp(index, "QZIX", 4) != 0 || little_endian(index + 4, 4) != 1 ||
        little_endian(index + 8, 8) != payload_length) {
        return false;
    }
    uint64_t count = little_endian(index + 16, 8);
    IndexReader reader(index, length);
    IndexEntry entry;
    uint64_t seen = 0;
    const unsigned char* end = index + length;
    const unsigned char* last_end = index + header_size;
    while (reader.next(entry)) {
        for (unsigned i = 0; i < entry.name_length; ++i) {
            if (little_endian(entry.name_units + 2 * i, 2) == 0) {
                return false;
            }
        }
        // A stored checksum is never 0; an index that says so was not made from a payload.
        if (entry.checksum == 0) {
            return false;
        }
        last_end = entry.name_units + 2 * entry.name_length + 12;
        ++seen;
    }
    return seen == count && last_end == end;
}

HANDLE start_binding_check(const unsigned char* payload, uint64_t payload_length,
                           const unsigned char* index, uint64_t index_length) {
    binding_check = {payload, payload_length, index, index_length, false};
    return CreateThread(nullptr, 0, check_binding, &binding_check, 0, nullptr);
}

bool binding_holds(HANDLE check) {
    if (!check) {
        return false;
    }
    WaitForSingleObject(check, INFINITE);
    CloseHandle(check);
    return binding_check.holds;
}

} // namespace payload

