#pragma once
// The payload container: "QZ", mode "Y", one zstd frame holding the archive stream, two
// zero bytes, and a 64-bit little-endian trailer holding its own offset. The archive
// stream is a run of entries (UTF-16LE name and zero unit, 64-bit size, entry checksum,
// content) ended by an empty name.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <onefile/format.h>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace tools {

using onefile::format::container_header_size;
using onefile::format::container_tail_size;
using onefile::format::entry_checksum;
using onefile::format::frame_window_log;
inline constexpr int default_level = 9;

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

// Throws std::runtime_error naming what failed when a zstd call returned an error code.
void check_zstd(std::size_t result, const char* what);

struct CompressionOptions {
    int level = default_level;
    // zstd workers; at least one, since the frames of one worker and of many are
    // identical while those of the single-threaded mode are not.
    unsigned threads = 1;
};

// Writes a container to a file, entry by entry, compressing as it goes.
class ContainerWriter {
  public:
    ContainerWriter(const std::filesystem::path& output, const CompressionOptions& options);
    ContainerWriter(const ContainerWriter&) = delete;
    ContainerWriter& operator=(const ContainerWriter&) = delete;

    // Starts an entry; exactly size content bytes must follow through write_content.
    void begin_entry(std::u16string_view name, std::uint64_t size, std::uint32_t checksum);
    void write_content(const void* data, std::size_t size);
    // Writes the terminator, ends the frame, adds filler and trailer and closes the file.
    // Returns the container's length.
    std::uint64_t finish();
    // Called as the compressor works with the count of archive stream bytes compressed so
    // far; the workers lag behind what has been handed to them.
    void on_progress(std::function<void(std::uint64_t)> report);

  private:
    void compress(const void* data, std::size_t size, bool last);

    std::filesystem::path path;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file;
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> context;
    std::vector<unsigned char> output;
    std::uint64_t frame_size = 0;
    std::uint64_t content_left = 0;
    std::function<void(std::uint64_t)> report_progress;
};

struct EntryHeader {
    std::u16string name;
    std::uint64_t size = 0;
    std::uint32_t checksum = 0;
    // Position in the archive, from 1.
    std::uint64_t number = 0;
};

// The entry's name for messages: "entry 3 \"bin\\app.exe\"".
std::string describe_entry(const EntryHeader& entry);

// Decodes the archive stream of a container held in memory, as the bootstrap does: the
// library's default window limit, no dictionary. Errors are std::runtime_error naming the
// entry being read.
class ArchiveReader {
  public:
    // Checks the payload header.
    explicit ArchiveReader(std::span<const std::uint8_t> container);
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // The next entry, skipping what was left unread of the previous one; nullopt at the
    // terminator.
    std::optional<EntryHeader> next_entry();
    // Up to size bytes of the current entry's content; 0 once all of it has been read.
    std::size_t read_content(void* destination, std::size_t size);
    // After the terminator: checks that the frame ends right there and returns its length.
    std::uint64_t finish_frame();

  private:
    void read_exact(void* destination, std::size_t size, const std::string& what);
    bool fill(const std::string& what);

    std::span<const std::uint8_t> container;
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context;
    std::unique_ptr<unsigned char[]> window;
    std::size_t window_position = 0;
    std::size_t window_end = 0;
    std::size_t input_position = container_header_size;
    bool frame_ended = false;
    bool terminated = false;
    EntryHeader current;
    std::uint64_t content_left = 0;
};

// Decodes the frame of frame_size bytes once more, letting zstd check its content checksum
// where it has one.
void check_frame_checksum(std::span<const std::uint8_t> container, std::uint64_t frame_size);

// Checks what follows a frame of frame_size bytes: the two zero bytes and the trailer
// holding its own offset, which ends the container.
void check_container_tail(std::span<const std::uint8_t> container, std::uint64_t frame_size);

} // namespace tools
