// libFuzzer target: the toolkit's readers of the files that onefile-pack list, verify and
// extract and onefile-build --payload are given, compiled unchanged from tools/: finding the
// payload in an executable (tools::locate_payload), the archive walk (tools::ArchiveReader),
// verify (tools::verify_container), the entry index (tools::derive_entry_index), and the PE
// header readers (the import table, the main-file check, list --summary's reading).
//
// Input: a whole file, an executable or a payload file.
// Checks, besides the sanitizers' and the standard library's assertions:
//   - every refusal is a std::runtime_error: anything else thrown ends the run;
//   - a found container lies inside the file, and is the whole file when that does not
//     start with "MZ";
//   - when verify accepts, list's walk meets as many entries and content bytes, and the
//     entry index holds as many entries.
#include "tools/archive/container.h"
#include "tools/archive/index.h"
#include "tools/archive/inspect.h"
#include "tools/image/image.h"

#include <onefile/format.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

namespace format = onefile::format;

// Archive streams that decode to more than this are not walked: each reader decodes the
// whole stream, and gigabytes of run-length blocks take long without reaching new code.
constexpr std::uint64_t decode_limit = 8 << 20;
// Nor are frames whose window is larger: each of the readers' decoders would allocate it,
// up to 128 MiB, which takes longer than all the rest of a run. The readers do the same
// with any window, and stream_fuzz drives the decoder with the largest.
constexpr std::uint64_t window_limit = 1 << 24;

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "image_fuzz: %s\n", what);
    std::abort();
}

bool within_limits(std::span<const std::uint8_t> container) {
    if (container.size() < format::container_header_size) {
        return true;
    }
    const std::span<const std::uint8_t> frame = container.subspan(format::container_header_size);
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) == 0 &&
        header.windowSize > window_limit) {
        return false;
    }
    static ZSTD_DCtx* const context = ZSTD_createDCtx();
    static std::vector<unsigned char> window(1 << 17);
    ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    for (std::uint64_t decoded = 0; decoded <= decode_limit;) {
        ZSTD_outBuffer output{window.data(), window.size(), 0};
        const std::size_t left = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(left) || left == 0 ||
            (output.pos < output.size && input.pos == input.size)) {
            return true;
        }
        decoded += output.pos;
    }
    return false;
}

struct Walk {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

// The walk that onefile-pack list makes: headers only, content skipped.
std::optional<Walk> list_walk(std::span<const std::uint8_t> container) {
    try {
        tools::ArchiveReader reader(container);
        Walk walk;
        while (auto entry = reader.next_entry()) {
            ++walk.entries;
            walk.bytes += entry->size;
        }
        return walk;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    tools::program_problem(file);
    try {
        tools::imported_dlls(file);
    } catch (const std::runtime_error&) {
    }
    // What list --summary reads of an image: its manifest, version resource, splash image
    // and descriptor, and the lines it prints of them.
    try {
        std::ostringstream lines;
        tools::print_summary(tools::summarize_bytes(file), lines);
    } catch (const std::runtime_error&) {
    }

    tools::PayloadLocation location;
    try {
        location = tools::locate_payload(file);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const std::span<const std::uint8_t> container = location.container;
    if (container.data() < file.data() ||
        container.data() + container.size() > file.data() + file.size()) {
        mismatch("the container found lies outside the file");
    }
    if (!location.in_executable && container.size() != file.size()) {
        mismatch("a payload file's container is not the whole file");
    }
    if (!within_limits(container)) {
        return 0;
    }

    tools::VerifySummary verified;
    try {
        verified = tools::verify_container(file);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const std::optional<Walk> walk = list_walk(container);
    if (!walk || walk->entries != verified.entries || walk->bytes != verified.bytes) {
        mismatch("list's walk disagrees with verify");
    }
    if (verified.container_length != container.size()) {
        mismatch("verify counts another container length");
    }
    const std::optional<std::string> index = tools::derive_entry_index(container);
    if (!index || index->size() < format::index_header_size ||
        format::get_le(reinterpret_cast<const unsigned char*>(index->data()) + 16, 8) !=
            verified.entries) {
        mismatch("the entry index of a verified container does not count its entries");
    }
    return 0;
}
