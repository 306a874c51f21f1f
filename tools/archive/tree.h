#pragma once
// The application folder that becomes an archive: every regular file below it, checked
// against what a bootstrap can unpack on Windows, in the order they are stored.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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
    // Files and folders not to store, as matches_exclude reads them.
    std::vector<std::string> exclude;
};

// Whether an exclude pattern takes in this path, relative to the application folder with
// "/" between components (UTF-8). "*" stands for any characters but "/", "?" for one, "**"
// for any folders; ASCII letters match either case, as Windows names do. A pattern without
// "/" matches a name at any depth, one with "/" the whole path from the folder (a leading
// "/" is allowed), and one ending in "/" folders only. A folder matched is left out whole.
bool matches_exclude(std::string_view pattern, std::string_view path, bool folder);

// The files below root, the main file (relative, "/" or "\" separators) first, then the
// files of each folder together: a folder's own files in byte order of their UTF-8 names,
// then its subfolders in the same order, depth first. Throws std::runtime_error naming
// the first file that cannot be stored.
std::vector<TreeFile> scan_tree(const std::filesystem::path& root, const std::string& main,
                                const TreeOptions& options);

} // namespace tools
