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
#include <optional>
#include <string>
#include <vector>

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

// A file the command line names, for messages: '--splash "art.png"'.
struct NamedInput {
    std::string option;
    std::filesystem::path path;
};

// Why nothing can be written at the output's name, or nullopt when it can: its folder is
// missing, a folder has the name, it lies inside the application folder (empty for none),
// which a later pack of the folder would take in, or it is one of the inputs.
std::optional<std::string> output_problem(const std::filesystem::path& output,
                                          const std::filesystem::path& app_dir,
                                          const std::vector<NamedInput>& inputs);

// Why the --main text cannot name the main file, or nullopt: it is empty, or a path that
// does not lie below the application folder (with the relative name when it lies in it).
std::optional<std::string> main_option_problem(const std::filesystem::path& app_dir,
                                               const std::string& main);

// Writes the container to a temporary name beside the output and renames it into place,
// so that a failed run leaves no half-written payload.
PackSummary pack_tree(const PackOptions& options);

// "3 files, 120 bytes in, 98 bytes out, ratio 0.817, 0.1 s"
std::string describe(const PackSummary& summary);

} // namespace tools
