#include "payload/crc.h"

#include <cstddef>
#include <libdeflate.h>

namespace payload {

uint32_t crc32_of(uint32_t crc, const void* bytes, uint64_t count) {
    // libdeflate takes a size_t, which a 32-bit build cannot stretch to every 64-bit count.
    constexpr uint64_t piece = 1u << 30;
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        const size_t k = static_cast<size_t>(count < piece ? count : piece);
        crc = libdeflate_crc32(crc, at, k);
        at += k;
        count -= k;
    }
    return crc;
}

} // namespace payload
