#pragma once
// The archive: the application folder as a payload (the tree and its checks, the container
// and its writer, the entry index) and the inspection of payloads and built executables. Here,
// packing a folder: the tree check, two reads of every file (its checksum goes before its
// content) and the compressed writer.
#include "tools/archive/container.h"
#include "tools/archive/tree.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tools {

struct PackOptions {
    std::filesystem::path app_dir;
    std::string main;
    std::filesystem::path output;
    CompressionOptions compression;
    TreeOptions tree;
    // Told the bytes to compress once the tree is read, then the bytes done as they go.
    std::function<void(std::uint64_t done, std::uint64_t total)> on_progress;
};

struct PackSummary {
    std::uint64_t files = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    double seconds = 0;
};

// Writes the container to a temporary name beside the output and renames it into place,
// so that a failed run leaves no half-written payload.
PackSummary pack_tree(const PackOptions& options);

// "3 files, 120 bytes in, 98 bytes out, ratio 0.817, 0.1 s"
std::string describe(const PackSummary& summary);

} // namespace tools
