#pragma once
// The application folder that becomes an archive: every regular file below it, checked
// against what a bootstrap can unpack on Windows, in the order they are stored.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tools {

struct TreeFile {
    std::filesystem::path source;
    std::u16string name;
    std::uint64_t size = 0;
};

struct TreeOptions {
    // Store what symbolic links point to instead of refusing them.
    bool follow_symlinks = false;
};

// The files below root, the main file (relative, "/" or "\" separators) first, then the
// files of each folder together: a folder's own files in byte order of their UTF-8 names,
// then its subfolders in the same order, depth first. Throws std::runtime_error naming
// the first file that cannot be stored.
std::vector<TreeFile> scan_tree(const std::filesystem::path& root, const std::string& main,
                                const TreeOptions& options);

} // namespace tools
