/*
 * Turns a folder on disk into a flat list of files with backslash-separated UTF-16 names, the main
 * file first. scan_tree checks the root, then scan_folder recurses with one Scan shared by every
 * level, which collects the files, the names taken and the folders now open. An entry that fails a
 * check throws through refuse, so the caller gets a complete list or an exception.
 */
#include "tree.h"

#include "names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tools {
namespace {

namespace fs = std::filesystem;

// Device and inode together identify a folder whatever path or link led to it.
struct FolderIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderIdentity&) const = default;
};

struct Scan {
    const TreeOptions& options;
    std::vector<TreeFile> files;
    NameRegistry names;
    // Folders being walked, to catch links that lead back into them.
    std::vector<FolderIdentity> open_folders;
};

[[noreturn]] void refuse(const fs::path& path, const std::string& reason) {
    throw std::runtime_error(path.string() + ": " + reason);
}

// Without follow, a link is described itself rather than its target. scan_tree rules out a missing
// root beforehand, so ENOENT here can be put down to a dangling link.
struct stat status_of(const fs::path& path, bool follow) {
    struct stat status;
    if ((follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) {
        if (follow && errno == ENOENT) {
            refuse(path, "symbolic link to nothing");
        }
        refuse(path, std::strerror(errno));
    }
    return status;
}

void check_readable(const fs::path& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        refuse(path, std::string("cannot be read: ") + std::strerror(errno));
    }
    ::close(descriptor);
}

// Folder "bin" and a path ending in "app.exe" give "bin\app.exe"; the root's empty prefix adds no
// leading separator.
std::u16string child_name(const std::u16string& folder, const fs::path& path) {
    std::optional<std::u16string> component = utf8_to_utf16(path.filename().native());
    if (!component) {
        refuse(path, "name is not valid UTF-8");
    }
    if (auto problem = component_problem(*component)) {
        refuse(path, *problem);
    }
    return folder.empty() ? *component : folder + u"\\" + *component;
}

void scan_folder(Scan& scan, const fs::path& folder, const std::u16string& prefix) {
    std::vector<std::string> children;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        children.push_back(it->path().filename().native());
    }
    if (error) {
        refuse(folder, "cannot list folder: " + error.message());
    }
    // Directory order is unspecified; sorting by bytes makes the result repeatable.
    std::sort(children.begin(), children.end());

    // Subfolders wait until this folder's entries are done, so "z.txt" is listed before "a\x.txt".
    std::vector<std::pair<fs::path, std::u16string>> subfolders;
    for (const std::string& child : children) {
        fs::path path = folder / child;
        std::u16string name = child_name(prefix, path);
        struct stat status = status_of(path, false);
        if (S_ISLNK(status.st_mode)) {
            if (!scan.options.follow_symlinks) {
                refuse(path, "symbolic link (only regular files and folders are stored; "
                             "--follow-symlinks stores what links point to)");
            }
            status = status_of(path, true);
        }
        if (S_ISDIR(status.st_mode)) {
            // With root, a and a/b open, a link in a/b to a matches and is refused instead of
            // recursing forever. Two sibling links to one folder pass, as neither is open yet.
            FolderIdentity identity{status.st_dev, status.st_ino};
            if (std::find(scan.open_folders.begin(), scan.open_folders.end(), identity) !=
                scan.open_folders.end()) {
                refuse(path, "symbolic link into a folder that contains it");
            }
            subfolders.emplace_back(path, name);
        } else if (S_ISREG(status.st_mode)) {
            if (auto problem = name_problem(name)) {
                refuse(path, *problem);
            }
            if (auto clash = scan.names.add(name)) {
                refuse(path, *clash);
            }
            check_readable(path);
            // For a followed link, the size is the target's.
            scan.files.push_back({path, name, static_cast<std::uint64_t>(status.st_size)});
        } else {
            refuse(path, "neither a regular file nor a folder");
        }
    }
    for (const auto& [path, name] : subfolders) {
        // The path may be a link, so it must be followed to record the folder's own identity.
        struct stat status = status_of(path, true);
        scan.open_folders.push_back({status.st_dev, status.st_ino});
        scan_folder(scan, path, name);
        scan.open_folders.pop_back();
    }
}

} // namespace

std::vector<TreeFile> scan_tree(const fs::path& root, const std::string& main,
                                const TreeOptions& options) {
    struct stat link;
    if (::lstat(root.c_str(), &link) != 0 && errno == ENOENT) {
        refuse(root, "no such folder");
    }
    struct stat status = status_of(root, true);
    if (!S_ISDIR(status.st_mode)) {
        refuse(root, "not a folder");
    }
    // The root counts as open from the start, so links back to it are caught too.
    Scan scan{options, {}, {}, {{status.st_dev, status.st_ino}}};
    scan_folder(scan, root, u"");

    // "./bin//app.exe" and "bin\\app.exe" name the same file as "bin/app.exe".
    std::string wanted = main;
    // lexically_normal treats only slashes as separators here, so backslashes are converted first
    // and restored afterwards to match the stored names: "bin\..\app.exe" becomes "app.exe".
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    wanted = fs::path(wanted).lexically_normal().generic_string();
    std::replace(wanted.begin(), wanted.end(), '/', '\\');
    std::optional<std::u16string> main_name = utf8_to_utf16(wanted);
    auto is_main = [&](const TreeFile& file) { return main_name && file.name == *main_name; };
    auto found = std::find_if(scan.files.begin(), scan.files.end(), is_main);
    if (found == scan.files.end()) {
        std::string hint;
        for (const TreeFile& file : scan.files) {
            if (main_name && fold_case(file.name) == fold_case(*main_name)) {
                hint = " (names are exact: did you mean " + printable(file.name) + "?)";
            }
        }
        throw std::runtime_error("main file " + main + " is not a file in " + root.string() + hint);
    }
    // Moves main to the front and keeps the others in order: a, b, main, c becomes main, a, b, c.
    std::rotate(scan.files.begin(), found, found + 1);
    return std::move(scan.files);
}

} // namespace tools
