#pragma once
// XXH64, the 64-bit xxHash: a fast non-cryptographic hash, here binding the entry index to
// the payload. The bootstrap and the toolkit include this one copy, so they agree bit for bit.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace onefile {
namespace xxh64_detail {

constexpr uint64_t prime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t prime3 = 0x165667B19E3779F9ull;
constexpr uint64_t prime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t prime5 = 0x27D4EB2F165667C5ull;

inline uint64_t rotl(uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

// Little-endian loads; both sides of the project run on little-endian machines.
inline uint64_t read64(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline uint32_t read32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint64_t round(uint64_t acc, uint64_t input) {
    return rotl(acc + input * prime2, 31) * prime1;
}

inline uint64_t merge(uint64_t acc, uint64_t value) {
    return (acc ^ round(0, value)) * prime1 + prime4;
}

} // namespace xxh64_detail

inline uint64_t xxh64(const void* data, uint64_t length, uint64_t seed) {
    using namespace xxh64_detail;
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char* end = p + length;
    uint64_t h;
    if (length >= 32) {
        uint64_t v1 = seed + prime1 + prime2;
        uint64_t v2 = seed + prime2;
        uint64_t v3 = seed;
        uint64_t v4 = seed - prime1;
        for (; end - p >= 32; p += 32) {
            v1 = round(v1, read64(p));
            v2 = round(v2, read64(p + 8));
            v3 = round(v3, read64(p + 16));
            v4 = round(v4, read64(p + 24));
        }
        h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        h = merge(h, v1);
        h = merge(h, v2);
        h = merge(h, v3);
        h = merge(h, v4);
    } else {
        h = seed + prime5;
    }
    h += length;
    for (; end - p >= 8; p += 8) {
        h = rotl(h ^ round(0, read64(p)), 27) * prime1 + prime4;
    }
    if (end - p >= 4) {
        h = rotl(h ^ (read32(p) * prime1), 23) * prime2 + prime3;
        p += 4;
    }
    for (; p < end; ++p) {
        h = rotl(h ^ (*p * prime5), 11) * prime1;
    }
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    h ^= h >> 32;
    return h;
}

} // namespace onefile
