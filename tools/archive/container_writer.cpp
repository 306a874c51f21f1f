// The container writer, apart from the readers, which build without the compressor.
#include "tools/archive/container.h"

#include "tools/base/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
// For ZSTD_getFrameProgression, which Debian's shared library exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace tools {

namespace format = onefile::format;

// The output parameter hides the member of that name, so in the body output means the path and not
// the buffer. The container header goes to the file as it is, outside the zstd frame, and is
// therefore not counted in frame_size. When a step throws, the members already built close the
// file and free the context.
ContainerWriter::ContainerWriter(const std::filesystem::path& output,
                                 const CompressionOptions& options)
    : path(output), file(open_file(output, "wb"), &std::fclose),
      context(ZSTD_createCCtx(), &ZSTD_freeCCtx), output(ZSTD_CStreamOutSize()) {
    if (!file) {
        throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    }
    if (!context) {
        throw std::runtime_error("cannot create a zstd compression context");
    }
    check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, options.level),
               "compression level");
    check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers,
                                      static_cast<int>(std::max(options.threads, 1u))),
               "zstd worker threads");
    check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1),
               "long-distance matching");
    // The reader decodes with zstd's default window limit, so the window is fixed here instead of
    // being left to the level and long-distance matching.
    check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, frame_window_log),
               "window size");
    // The frame's content checksum ends the payload with a digest of the archive stream,
    // which the entry index's binding covers without reading the payload through.
    check_zstd(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1), "frame checksum");
    if (std::fwrite(format::container_header, 1, container_header_size, file.get()) !=
        container_header_size) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
}

// Without last, the loop ends once zstd has taken in the whole input, so the caller may reuse its
// buffer although compressed output can still be pending. With last, it runs until zstd reports
// nothing left to flush, which completes the frame.
void ContainerWriter::compress(const void* data, std::size_t size, bool last) {
    ZSTD_inBuffer input{data, size, 0};
    std::size_t remaining;
    do {
        ZSTD_outBuffer out{output.data(), output.size(), 0};
        remaining =
            ZSTD_compressStream2(context.get(), &out, &input, last ? ZSTD_e_end : ZSTD_e_continue);
        check_zstd(remaining, "compression failed");
        if (std::fwrite(output.data(), 1, out.pos, file.get()) != out.pos) {
            throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
        }
        // finish() derives the trailer from this sum, so bytes are counted once they have been
        // handed to the file.
        frame_size += out.pos;
        if (report_progress) {
            report_progress(ZSTD_getFrameProgression(context.get()).consumed);
        }
    } while (last ? remaining != 0 : input.pos < input.size);
}

void ContainerWriter::on_progress(std::function<void(std::uint64_t)> report) {
    report_progress = std::move(report);
}

// A name of one unit gives a header of 2 + 2 + 8 + 4 = 16 bytes. The name must not be empty, since
// a lone zero unit is the terminator.
void ContainerWriter::begin_entry(std::u16string_view name, std::uint64_t size,
                                  std::uint32_t checksum) {
    if (content_left != 0) {
        throw std::logic_error("archive entry started before the previous one was complete");
    }
    std::vector<unsigned char> header;
    for (char16_t unit : name) {
        format::append_le(header, unit, 2);
    }
    format::append_le(header, 0, 2);
    format::append_le(header, size, 8);
    format::append_le(header, checksum, 4);
    compress(header.data(), header.size(), false);
    content_left = size;
}

void ContainerWriter::write_content(const void* data, std::size_t size) {
    // Tested before compressing, so surplus bytes never enter the stream and the subtraction below
    // cannot wrap.
    if (size > content_left) {
        throw std::logic_error("archive entry content longer than its size");
    }
    compress(data, size, false);
    content_left -= size;
}

// Ends the writer's use, as the file is given up here. After a 3-byte header and a 1000-byte
// frame, the trailer starts at 3 + 1000 + 2 = 1005 and holds that number.
std::uint64_t ContainerWriter::finish() {
    if (content_left != 0) {
        throw std::logic_error("archive finished inside an entry");
    }
    constexpr unsigned char terminator[2] = {0, 0};
    compress(terminator, sizeof terminator, true);
    std::vector<unsigned char> tail;
    format::append_le(tail, 0, 2);
    format::append_le(tail, container_header_size + frame_size + 2, 8);
    bool written = std::fwrite(tail.data(), 1, tail.size(), file.get()) == tail.size();
    // The release keeps the file from being closed a second time by its owner. The result of
    // fclose counts because buffered bytes may fail to reach the disk only then.
    if (!written || std::fclose(file.release()) != 0) {
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    return container_header_size + frame_size + container_tail_size;
}

} // namespace tools
