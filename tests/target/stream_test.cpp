// The stream reader against frames whose block layout the tests choose.
#include "payload/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <zstd.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes random_bytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(generator());
    }
    return bytes;
}

// One frame, flushed after every piece so that each piece ends a block of its own.
Bytes compress_in_pieces(const Bytes& content, size_t piece, int window_log = 27) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    Bytes frame(ZSTD_compressBound(content.size()) + 1024 + content.size() / piece * 16);
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    size_t at = 0;
    while (at < content.size()) {
        size_t k = std::min(piece, content.size() - at);
        ZSTD_inBuffer in{content.data() + at, k, 0};
        while (in.pos < in.size) {
            EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(context, &out, &in, ZSTD_e_flush)));
        }
        while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_flush) != 0) {
        }
        at += k;
    }
    ZSTD_inBuffer none{nullptr, 0, 0};
    while (ZSTD_compressStream2(context, &out, &none, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(context);
    frame.resize(out.pos);
    return frame;
}

Bytes container(const Bytes& frames) {
    Bytes bytes = {'Q', 'Z', 'Y'};
    bytes.insert(bytes.end(), frames.begin(), frames.end());
    bytes.push_back(0);
    bytes.push_back(0);
    uint64_t trailer = bytes.size();
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<unsigned char>(trailer >> (8 * i)));
    }
    return bytes;
}

// Reads content back in requests of the given sizes, cycling through them.
Bytes read_back(const Bytes& payload, size_t total, const std::vector<size_t>& requests) {
    payload::open_payload_stream(payload.data(), payload.size());
    Bytes out(total);
    size_t at = 0;
    for (size_t i = 0; at < total; ++i) {
        size_t k = std::min(requests[i % requests.size()], total - at);
        payload::read_payload_bytes(out.data() + at, k);
        at += k;
    }
    payload::close_payload_stream();
    return out;
}

struct Layout {
    const char* name;
    size_t content_size;
    size_t block_piece;
    std::vector<size_t> requests;
};

class StreamLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(StreamLayouts, DeliversExactBytesInOrder) {
    const Layout& layout = GetParam();
    Bytes content = random_bytes(layout.content_size, 7);
    // Mix in runs that compress well so that blocks decode to more than they hold.
    for (size_t i = 0; i < content.size(); i += 4096) {
        memset(content.data() + i, 'a', std::min<size_t>(1500, content.size() - i));
    }
    Bytes payload = container(compress_in_pieces(content, layout.block_piece));
    EXPECT_EQ(read_back(payload, content.size(), layout.requests), content);
}

INSTANTIATE_TEST_SUITE_P(
    Refills, StreamLayouts,
    ::testing::Values(Layout{"two_byte_units", 5000, 777, {2}},
                      Layout{"requests_spanning_windows", 600000, 50000, {200000, 3, 131072}},
                      Layout{"request_larger_than_stream_window", 400000, 131072, {400000}},
                      Layout{"tiny_blocks", 70000, 100, {8, 4, 32768}},
                      Layout{"odd_sizes", 262145, 131073, {131071, 131073, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stream, KeepsCallingWhenACallProducesNothing) {
    // An empty frame first: its decoding consumes input and yields no output.
    Bytes content = random_bytes(1000, 3);
    Bytes frames = compress_in_pieces({}, 1);
    Bytes second = compress_in_pieces(content, 1000);
    frames.insert(frames.end(), second.begin(), second.end());
    EXPECT_EQ(read_back(container(frames), content.size(), {10}), content);
}

TEST(Stream, FullWindowIsFollowedByAnotherCallAfterInputIsConsumed) {
    // Zeros compress to a few bytes: the first call takes all input but can hand out only
    // one window; the rest comes from calls made with no input left.
    Bytes content(1 << 20, 0);
    content.back() = 1;
    EXPECT_EQ(read_back(container(compress_in_pieces(content, content.size())), content.size(),
                        {1 << 20}),
              content);
}

TEST(Stream, OutputPendingAfterTheInputSurvivesRequestBoundaries) {
    // Two blocks of 100000: the first call decodes both, consuming all input, but can hand
    // out only one window. The rest must still come after that window has been drained by
    // several later requests.
    Bytes content = random_bytes(200000, 11);
    Bytes payload = container(compress_in_pieces(content, 100000));
    EXPECT_EQ(read_back(payload, content.size(), {32768}), content);
}

TEST(Stream, ExactlyOneWindowOfContentThenTheEndIsSeen) {
    Bytes content(131072, 'x');
    Bytes payload = container(compress_in_pieces(content, content.size()));
    EXPECT_EQ(read_back(payload, content.size(), {131072}), content);
    EXPECT_EXIT(
        {
            payload::open_payload_stream(payload.data(), payload.size());
            Bytes out(131073);
            payload::read_payload_bytes(out.data(), out.size());
        },
        ::testing::ExitedWithCode(2), "");
}

struct Damage {
    const char* name;
    Bytes (*make)();
    size_t read;
};

Bytes cut_short() {
    Bytes frame = compress_in_pieces(random_bytes(50000, 1), 10000);
    frame.resize(frame.size() / 2);
    return container(frame);
}

Bytes ends_before_request() {
    return container(compress_in_pieces(random_bytes(100, 1), 100));
}

Bytes window_above_limit() {
    // 2^27 + 2^24 needs window log 27 with mantissa 1: descriptor (27 - 10) << 3 | 1.
    Bytes frame = compress_in_pieces(random_bytes(100, 1), 100, 10);
    EXPECT_EQ(frame[4] & 0x20, 0) << "a streamed frame carries a window descriptor";
    frame[5] = static_cast<unsigned char>((17 << 3) | 1);
    return container(frame);
}

Bytes not_a_frame() {
    return container(Bytes(64, 0x42));
}

class StreamDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(StreamDamage, EndsWithExitCodeTwo) {
    Bytes payload = GetParam().make();
    size_t read = GetParam().read;
    EXPECT_EXIT(
        {
            payload::open_payload_stream(payload.data(), payload.size());
            Bytes out(read);
            payload::read_payload_bytes(out.data(), out.size());
            exit(0);
        },
        ::testing::ExitedWithCode(2), "");
}

INSTANTIATE_TEST_SUITE_P(Failures, StreamDamage,
                         ::testing::Values(Damage{"cut_short", cut_short, 50000},
                                           Damage{"ends_before_request", ends_before_request, 101},
                                           Damage{"window_above_limit", window_above_limit, 10},
                                           Damage{"not_a_frame", not_a_frame, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stream, HeaderIsCheckedBeforeAnything) {
    for (const char* header : {"QZX", "QYY", "ZQY", "qzy"}) {
        Bytes payload = container(compress_in_pieces(random_bytes(10, 1), 10));
        memcpy(payload.data(), header, 3);
        EXPECT_EXIT(payload::open_payload_stream(payload.data(), payload.size()),
                    ::testing::ExitedWithCode(2), "")
            << header;
    }
}

} // namespace
