// libFuzzer target: the payload stream reader (payload/stream.cpp, compiled unchanged)
// driven by the unpacker's archive walk (names one code unit at a time up to 1023 units,
// size, checksum, content in pieces of at most 32768 bytes, terminator), checked against an
// independent decode of the same bytes.
//
// Input: the first byte chooses its form.
//   even: the rest is a container as an image would hold it (header, frame, anything after).
//   odd:  the next byte is a layout, the rest an archive stream; the target wraps the
//         stream in a valid frame of raw and RLE blocks whose sizes and window the layout
//         chooses, so that block ends meet the reader's output window at every offset.
// Checks, besides the sanitizers':
//   - the header error comes exactly when the first bytes are not "QZY";
//   - every byte the reader hands out is the byte that zstd's decoder makes at that offset;
//   - the walk ends exactly as a walk over the decoded bytes ends: at the same terminator,
//     with the decode error at the same request, or at the same over-long name.
#include "fuzz/stop.h"
#include "payload/stream.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <onefile/format.h>
#include <string>
#include <string_view>

namespace {

const std::string header_message = "Error, couldn't find attached data header.";

const std::string& header() {
    static const std::string bytes(std::begin(onefile::format::container_header),
                                   std::end(onefile::format::container_header));
    return bytes;
}
const std::string decode_message = "Error, couldn't decode attached data.";

// Decoded output beyond this is not compared, and walks stop there.
constexpr uint64_t decode_limit = 8 << 20;

[[noreturn]] void mismatch(const char* what, uint64_t offset) {
    fprintf(stderr, "stream_fuzz: %s at stream offset %llu\n", what,
            static_cast<unsigned long long>(offset));
    abort();
}

// ---------------------------------------------------------------- reference decode

// The bytes the frame decodes to, by a loop of its own around zstd's streaming decoder: it
// calls again while output may still be held (the last call filled the buffer) or input
// remains, and stops at the first error. Its calls take 131072 bytes of output, as the
// reader's do, so that both meet an error at the same call: a failing call hands out
// nothing, whatever it had decoded before the error.
struct Reference {
    std::string plain;
};

Reference decode_reference(std::string_view frame) {
    Reference reference;
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    std::string buffer(131072, '\0');
    for (;;) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        if (ZSTD_isError(ZSTD_decompressStream(context, &output, &input)))
            break;
        reference.plain.append(buffer.data(), output.pos);
        if (reference.plain.size() >= decode_limit) {
            reference.plain.resize(decode_limit);
            break;
        }
        if (output.pos < output.size && input.pos == input.size)
            break;
    }
    ZSTD_freeDCtx(context);
    return reference;
}

// ---------------------------------------------------------------- the unpacker's walk

enum class End { complete, ran_out, name_too_long, at_limit };

struct Walk {
    End end;
    uint64_t consumed = 0;
};

template <class Read> Walk walk(Read&& read) {
    Walk result{End::complete};
    static unsigned char piece[32768];
    auto take = [&](uint64_t count) {
        if (result.consumed + count > decode_limit) {
            result.end = End::at_limit;
            return false;
        }
        if (!read(piece, count, result.consumed)) {
            result.end = End::ran_out;
            return false;
        }
        result.consumed += count;
        return true;
    };
    for (;;) {
        for (size_t length = 0;; ++length) {
            if (length == onefile::format::name_buffer_units) {
                result.end = End::name_too_long;
                return result;
            }
            if (!take(2))
                return result;
            if (piece[0] == 0 && piece[1] == 0) {
                if (length == 0)
                    return result;
                break;
            }
        }
        if (!take(onefile::format::size_field_bytes))
            return result;
        uint64_t size = onefile::format::get_le(piece, onefile::format::size_field_bytes);
        if (!take(onefile::format::checksum_field_bytes))
            return result;
        while (size > 0) {
            const uint64_t k = size < sizeof piece ? size : sizeof piece;
            if (!take(k))
                return result;
            size -= k;
        }
    }
}

// ---------------------------------------------------------------- valid frames

void put_le(std::string& out, uint64_t value, unsigned count) {
    onefile::format::append_le(out, value, count);
}

void put_block(std::string& out, bool last, int type, uint32_t size) {
    put_le(out, (size << 3) | (uint32_t(type) << 1) | (last ? 1 : 0), 3);
}

// A frame of raw blocks, and RLE blocks for runs, cut where the layout says.
std::string frame_of(uint8_t layout, std::string_view content) {
    static const uint32_t sizes[] = {1, 2, 3, 7, 100, 4096, 32767, 32768, 65535, 131071, 131072};
    std::string frame;
    put_le(frame, 0xFD2FB528, 4);
    if (layout & 1) {
        frame += static_cast<char>(0xA0); // single segment, 4-byte content size
        put_le(frame, content.size(), 4);
    } else {
        // Windows of 2^17 to 2^24 bytes, and 2^27 as onefile-pack writes (the decoder then
        // allocates 128 MiB, which is slow to do for every input).
        const int window_log = (layout & 0x70) == 0x70 ? 27 : 17 + ((layout >> 4) & 7);
        frame += '\0';
        frame += static_cast<char>((window_log - 10) << 3);
    }
    uint32_t state = layout * 2654435761u + 1;
    size_t position = 0;
    do {
        state = state * 1103515245u + 12345u;
        uint32_t size = sizes[(state >> 16) % (layout & 2 ? 11 : 6)];
        size = static_cast<uint32_t>(std::min<size_t>(size, content.size() - position));
        size_t run = 1;
        while (run < size && content[position + run] == content[position])
            ++run;
        const bool last = position + size == content.size();
        if ((layout & 4) && size > 1 && run == size) {
            put_block(frame, last, 1, size);
            frame += content[position];
        } else {
            put_block(frame, last, 0, size);
            frame.append(content.substr(position, size));
        }
        position += size;
    } while (position < content.size());
    if (layout & 8) {
        // The container's filler and trailer.
        put_le(frame, 0, 2);
        put_le(frame, frame.size() + 3, 8);
    }
    return frame;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::string container;
    if (data[0] % 2 == 0) {
        container.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    } else {
        if (size < 2)
            return 0;
        container =
            header() +
            frame_of(data[1], std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(container.data());

    const bool header_ok = container.compare(0, header().size(), header()) == 0;
    try {
        payload::open_payload_stream(bytes, container.size());
    } catch (const fuzz::Stopped& stopped) {
        if (header_ok || stopped.message != header_message)
            mismatch(("open stopped: " + stopped.message).c_str(), 0);
        payload::close_payload_stream();
        return 0;
    }
    if (!header_ok)
        mismatch("a wrong header was accepted", 0);

    const Reference reference = decode_reference(std::string_view(container).substr(3));
    const Walk real = walk([&](unsigned char* destination, uint64_t count, uint64_t offset) {
        try {
            payload::read_payload_bytes(destination, count);
        } catch (const fuzz::Stopped& stopped) {
            if (stopped.message != decode_message)
                mismatch(("read stopped: " + stopped.message).c_str(), offset);
            return false;
        }
        if (offset + count > reference.plain.size())
            mismatch("bytes beyond the end of the decoded stream", offset);
        if (memcmp(destination, reference.plain.data() + offset, count) != 0)
            mismatch("a byte that the decoder did not make", offset);
        return true;
    });
    payload::close_payload_stream();

    const Walk expected = walk([&](unsigned char* destination, uint64_t count, uint64_t offset) {
        if (offset + count > reference.plain.size())
            return false;
        memcpy(destination, reference.plain.data() + offset, count);
        return true;
    });
    if (real.end != expected.end || real.consumed != expected.consumed)
        mismatch("the walk ended otherwise than over the decoded bytes", real.consumed);
    return 0;
}
