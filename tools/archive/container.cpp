/*
 * Reads a payload container, which is a short header, one zstd frame, two zero bytes and a trailer
 * holding its own offset. ArchiveReader decodes the frame one window at a time and walks the
 * entries in it. Callers take entries with next_entry until it returns nothing, reading content in
 * between, and then call finish_frame. The length it returns goes to check_frame_checksum and
 * check_container_tail, which look at the parts that the walk leaves unchecked. Bad data is thrown
 * as std::runtime_error, naming the entry where one is being read.
 */
#include "tools/archive/container.h"

#include "tools/base/names.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>
// For ZSTD_d_forceIgnoreChecksum, which Debian's shared library supports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace tools {
namespace {

namespace format = onefile::format;

constexpr std::size_t read_window_size = 1 << 20;

// The checks after a walk are handed the frame's length: it must not take them past the end.
void check_frame_inside(std::span<const std::uint8_t> container, std::uint64_t frame_size) {
    // The size is tested first because the subtraction is unsigned and would wrap for a container
    // shorter than its header. Adding the header size to frame_size instead could overflow for a
    // huge length.
    if (container.size() < container_header_size ||
        frame_size > container.size() - container_header_size) {
        throw std::runtime_error("the frame runs past the end of the container");
    }
}

} // namespace

// zstd returns sizes, hints and errors through the same size_t, so a result has to pass here
// before it is used as a number.
void check_zstd(std::size_t result, const char* what) {
    if (ZSTD_isError(result)) {
        throw std::runtime_error(std::string(what) + ": " + ZSTD_getErrorName(result));
    }
}

// Continues a running checksum: start with 0 and pass each result to the next call, so that
// content read in pieces gives the same value as in one.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
    return static_cast<std::uint32_t>(
        crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

std::string describe_entry(const EntryHeader& entry) {
    return "entry " + std::to_string(entry.number) + " \"" + printable(entry.name) + "\"";
}

// Keeps a view of the container and not a copy, so the bytes must outlive the reader.
ArchiveReader::ArchiveReader(std::span<const std::uint8_t> container)
    : container(container), context(nullptr, &ZSTD_freeDCtx),
      window(std::make_unique_for_overwrite<unsigned char[]>(read_window_size)) {
    if (container.size() < 2 || container[0] != 'Q' || container[1] != 'Z') {
        throw std::runtime_error("no payload header: the data does not start with \"QZ\"");
    }
    if (container.size() < container_header_size || container[2] != 'Y') {
        throw std::runtime_error("unknown payload mode: the third byte is not \"Y\"");
    }
    context.reset(ZSTD_createDCtx());
    if (context == nullptr) {
        throw std::runtime_error("cannot create a zstd decompression context");
    }
    // The decoder would check the frame's content checksum before it hands out the last
    // window of a frame, which for a small one is all of it: damage would be reported
    // before the entry it lies in could be named. check_frame_checksum checks it apart.
    check_zstd(
        ZSTD_DCtx_setParameter(context.get(), ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum),
        "frame checksum");
}

// Replaces the window with the next decoded bytes; false means that the frame has ended. The old
// window is overwritten, so it is called only when that is used up.
bool ArchiveReader::fill(const std::string& what) {
    while (!frame_ended) {
        ZSTD_inBuffer input{container.data(), container.size(), input_position};
        ZSTD_outBuffer out{window.get(), read_window_size, 0};
        std::size_t result = ZSTD_decompressStream(context.get(), &out, &input);
        if (ZSTD_isError(result)) {
            throw std::runtime_error(what + ": the frame does not decode (" +
                                     ZSTD_getErrorName(result) + ")");
        }
        input_position = input.pos;
        frame_ended = result == 0;
        // Output counts even if the same call ended the frame; the next call then returns false. A
        // call may also take input and yield nothing, which is why this loops.
        if (out.pos > 0) {
            window_position = 0;
            window_end = out.pos;
            return true;
        }
        // No output, no end of frame and no input left: further calls could not make progress.
        if (!frame_ended && input.pos == input.size) {
            throw std::runtime_error(what + ": the frame is cut short");
        }
    }
    return false;
}

// Fills the whole request or throws. A request may span windows: for 10 bytes with 4 left, it
// copies 4, refills and copies the other 6.
void ArchiveReader::read_exact(void* destination, std::size_t size, const std::string& what) {
    auto* out = static_cast<unsigned char*>(destination);
    while (size > 0) {
        if (window_position == window_end && !fill(what)) {
            throw std::runtime_error(what + ": the frame ends inside the archive stream");
        }
        std::size_t count = std::min(size, window_end - window_position);
        std::memcpy(out, window.get() + window_position, count);
        window_position += count;
        out += count;
        size -= count;
    }
}

std::optional<EntryHeader> ArchiveReader::next_entry() {
    unsigned char skipped[1 << 16];
    // Content the caller did not read is decoded and dropped, because the next header starts right
    // behind it in the stream.
    while (read_content(skipped, sizeof skipped) > 0) {
    }
    // Once the terminator has been seen, further calls return nothing without reading on.
    if (terminated) {
        return std::nullopt;
    }
    EntryHeader entry;
    entry.number = current.number + 1;
    std::string what = "entry " + std::to_string(entry.number);
    while (true) {
        unsigned char unit[2];
        read_exact(unit, sizeof unit, what + " name");
        if (unit[0] == 0 && unit[1] == 0) {
            break;
        }
        // Tested before appending, so a name of exactly the maximum length still passes if its
        // zero unit follows.
        if (entry.name.size() == format::max_name_units) {
            throw std::runtime_error(what + ": name longer than " +
                                     std::to_string(format::max_name_units) + " UTF-16 units");
        }
        entry.name += static_cast<char16_t>(format::get_le(unit, 2));
    }
    // An empty name is the archive's terminator; no size or checksum is read after it.
    if (entry.name.empty()) {
        terminated = true;
        return std::nullopt;
    }
    unsigned char fields[format::size_field_bytes + format::checksum_field_bytes];
    read_exact(fields, sizeof fields, describe_entry(entry) + " header");
    entry.size = format::get_le(fields, format::size_field_bytes);
    // The stored checksum is only handed on; the reader does not compare it with the content.
    entry.checksum = static_cast<std::uint32_t>(
        format::get_le(fields + format::size_field_bytes, format::checksum_field_bytes));
    // Set only after the header has been read whole, since read_content relies on both the entry
    // and the count.
    current = entry;
    content_left = entry.size;
    return entry;
}

std::size_t ArchiveReader::read_content(void* destination, std::size_t size) {
    // The minimum is taken in 64 bits before narrowing, so an entry larger than size_t can hold is
    // still read in pieces. The result is 0 once the entry is used up.
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, content_left));
    if (count > 0) {
        read_exact(destination, count, describe_entry(current) + " content");
        content_left -= count;
    }
    return count;
}

std::uint64_t ArchiveReader::finish_frame() {
    if (!terminated) {
        // A logic_error, since this is a mistake in the order of calls and not damage in the data.
        throw std::logic_error("archive frame finished before its terminator");
    }
    const std::string what = "after the archive terminator";
    // Besides finding extra data, fill takes the decoder to the frame's end. The last window can
    // arrive before that, and input_position would then fall short of the true length.
    if (window_position < window_end || fill(what)) {
        throw std::runtime_error("data follows the archive terminator");
    }
    return input_position - container_header_size;
}

// Decodes the frame a second time, in a fresh context that keeps zstd's default of verifying the
// checksum, and throws the output away.
void check_frame_checksum(std::span<const std::uint8_t> container, std::uint64_t frame_size) {
    check_frame_inside(container, frame_size);
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(),
                                                                    &ZSTD_freeDCtx);
    if (!context) {
        throw std::runtime_error("cannot create a zstd decompression context");
    }
    const auto scratch = std::make_unique_for_overwrite<unsigned char[]>(read_window_size);
    ZSTD_inBuffer input{container.data() + container_header_size, frame_size, 0};
    for (std::size_t left = 1; left != 0;) {
        ZSTD_outBuffer out{scratch.get(), read_window_size, 0};
        left = ZSTD_decompressStream(context.get(), &out, &input);
        // Tested before the general check, so that a wrong checksum gets its own message.
        if (ZSTD_getErrorCode(left) == ZSTD_error_checksum_wrong) {
            throw std::runtime_error("the frame's content checksum does not match its content");
        }
        check_zstd(left, "the frame does not decode");
        // With a full output window, decoded bytes may still be waiting although all input is
        // taken. Only room left in the window shows that the frame is cut short.
        if (left != 0 && input.pos == input.size && out.pos < out.size) {
            throw std::runtime_error("the frame is cut short");
        }
    }
}

void check_container_tail(std::span<const std::uint8_t> container, std::uint64_t frame_size) {
    check_frame_inside(container, frame_size);
    // For a three-byte header and a frame of 100 bytes, the zero bytes are at 103 and 104, the
    // trailer at 105 holds 105, and the container is 113 bytes long.
    std::uint64_t filler = container_header_size + frame_size;
    if (container.size() - filler < container_tail_size) {
        throw std::runtime_error("the container ends " + std::to_string(container.size() - filler) +
                                 " bytes after the frame; filler and trailer need 10");
    }
    if (container[filler] != 0 || container[filler + 1] != 0) {
        throw std::runtime_error("the two bytes after the frame are not zero");
    }
    std::uint64_t trailer = format::get_le(container.data() + filler + 2, 8);
    if (trailer != filler + 2) {
        throw std::runtime_error("the trailer holds " + std::to_string(trailer) +
                                 " instead of its own offset " + std::to_string(filler + 2));
    }
    // An exact size is required, but tested last, so that a wrong trailer is reported before any
    // bytes behind it.
    if (container.size() != filler + container_tail_size) {
        throw std::runtime_error(std::to_string(container.size() - filler - container_tail_size) +
                                 " bytes follow the trailer");
    }
}

} // namespace tools
