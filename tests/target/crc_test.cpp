// The runtime's CRC-32 against zlib's: every length class of libdeflate's folding code
// (byte loop below 16, 16/32/48-byte tails, 64-byte steps below 1 KiB, then 128-byte steps
// after aligning the start), from every start alignment, continued across pieces, and
// over more than 4 GiB in one call.
#include "payload/crc.h"

#include <onefile/format.h>
#include <windows.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> noise(size_t size) {
    std::vector<unsigned char> bytes(size);
    uint32_t state = 0x9E3779B9u;
    for (unsigned char& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

uint32_t zlib_crc(uint32_t crc, const unsigned char* bytes, uint64_t count) {
    constexpr uint64_t piece = 1u << 30;
    while (count > 0) {
        const uInt k = static_cast<uInt>(count < piece ? count : piece);
        crc = static_cast<uint32_t>(crc32(crc, bytes, k));
        bytes += k;
        count -= k;
    }
    return crc;
}

// Either side of each length where libdeflate changes how it folds.
constexpr uint64_t lengths[] = {
    0,    1,    2,    3,    7,     8,     15,    16,           17,           31,   32,
    33,   47,   48,   49,   63,    64,    65,    127,          128,          129,  191,
    192,  193,  255,  256,  257,   1023,  1024,  1025,         1039,         1040, 1041,
    1151, 1152, 1153, 1279, 1280,  1281,  4095,  4096,         4097,         4111, 4112,
    4225, 8191, 8192, 8193, 65535, 65536, 65537, 1048576 + 13, 4194304 + 131};

TEST(Crc, AgreesWithZlibForEveryLengthClassAndAlignment) {
    const auto bytes = noise(4194304 + 131 + 16);
    for (uint64_t length : lengths) {
        for (size_t start = 0; start < 16; ++start) {
            const unsigned char* at = bytes.data() + start;
            ASSERT_EQ(payload::crc32_of(0, at, length), zlib_crc(0, at, length))
                << "length " << length << ", start " << start;
        }
    }
}

TEST(Crc, ContinuesAcrossPiecesOfAnySplit) {
    const auto bytes = noise(70000);
    const uint32_t whole = zlib_crc(0, bytes.data(), bytes.size());
    for (uint64_t split : lengths) {
        if (split > bytes.size()) {
            continue;
        }
        const uint32_t first = payload::crc32_of(0, bytes.data(), split);
        EXPECT_EQ(payload::crc32_of(first, bytes.data() + split, bytes.size() - split), whole)
            << "split at " << split;
    }
}

TEST(Crc, EntryChecksumRecordsZeroAsOne) {
    // The last four bytes make the CRC-32 of the whole 0.
    const unsigned char zero_crc[] = "content whose CRC-32 is zero:\xd1\xd2\x4c\x8e";
    const uint64_t length = sizeof zero_crc - 1;
    ASSERT_EQ(zlib_crc(0, zero_crc, length), 0u);
    EXPECT_EQ(payload::crc32_of(0, zero_crc, length), 0u);
    EXPECT_EQ(onefile::format::entry_checksum(payload::crc32_of(0, zero_crc, length)), 1u);
    EXPECT_EQ(onefile::format::entry_checksum(payload::crc32_of(0, "", 0)), 1u);
    EXPECT_EQ(onefile::format::entry_checksum(payload::crc32_of(0, "123456789", 9)), 0xCBF43926u);
}

// One 64 MiB section mapped again and again at consecutive addresses: a contiguous range
// of more than 4 GiB that needs only 64 MiB of memory.
class RepeatedView {
  public:
    static constexpr uint64_t piece = 64ull << 20;
    static constexpr unsigned copies = 65;

    RepeatedView() {
        section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(piece), nullptr);
        if (!section_) {
            return;
        }
        if (auto* fill =
                static_cast<unsigned char*>(MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, piece))) {
            const auto pattern = noise(1 << 20);
            for (uint64_t at = 0; at < piece; at += pattern.size()) {
                memcpy(fill + at, pattern.data(), pattern.size());
                fill[at] = static_cast<unsigned char>(at >> 20); // no period of 1 MiB
            }
            UnmapViewOfFile(fill);
        }
        // Find a free range, then map into it; another thread may take part of it
        // in between, so try again a few times.
        for (int attempt = 0; attempt < 8 && !base_; ++attempt) {
            auto* range = static_cast<unsigned char*>(
                VirtualAlloc(nullptr, piece * copies, MEM_RESERVE, PAGE_NOACCESS));
            if (!range) {
                return;
            }
            VirtualFree(range, 0, MEM_RELEASE);
            unsigned mapped = 0;
            while (mapped < copies &&
                   MapViewOfFileEx(section_, FILE_MAP_READ, 0, 0, piece, range + mapped * piece)) {
                ++mapped;
            }
            if (mapped == copies) {
                base_ = range;
            } else {
                unmap(range, mapped);
            }
        }
    }
    RepeatedView(const RepeatedView&) = delete;
    RepeatedView& operator=(const RepeatedView&) = delete;
    ~RepeatedView() {
        if (base_) {
            unmap(base_, copies);
        }
        if (section_) {
            CloseHandle(section_);
        }
    }
    const unsigned char* bytes() const {
        return base_;
    }

  private:
    static void unmap(unsigned char* range, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            UnmapViewOfFile(range + i * piece);
        }
    }

    HANDLE section_ = nullptr;
    unsigned char* base_ = nullptr;
};

TEST(Crc, AgreesWithZlibBeyondFourGibibytesInOneCall) {
    RepeatedView view;
    ASSERT_NE(view.bytes(), nullptr) << "cannot map the repeated section";
    // An odd start and an odd length, reaching 64 MiB - 8 bytes past 4 GiB.
    const unsigned char* start = view.bytes() + 5;
    const uint64_t length = RepeatedView::piece * RepeatedView::copies - 13;
    ASSERT_GT(length, 1ull << 32);
    EXPECT_EQ(payload::crc32_of(0, start, length), zlib_crc(0, start, length));
    // A count cut to 32 bits would cover only the bytes past 4 GiB.
    EXPECT_NE(payload::crc32_of(0, start, length), zlib_crc(0, start, length & 0xFFFFFFFFu));
}

} // namespace
