#include "tools/archive/tree.h"

#include "tools/base/names.h"
#include "tools/base/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace tools {
namespace {

namespace fs = std::filesystem;

struct Scan {
    const TreeOptions& options;
    std::vector<TreeFile> files;
    NameRegistry names;
    // Folders being walked, to catch links that lead back into them.
    std::vector<fs::path> open_folders;
};

[[noreturn]] void refuse(const fs::path& path, const std::string& reason) {
    throw std::runtime_error(path.string() + ": " + reason);
}

fs::file_status status_of(const fs::path& path, bool follow) {
    std::error_code error;
    fs::file_status status = follow ? fs::status(path, error) : fs::symlink_status(path, error);
    if (error) {
        if (follow && error == std::errc::no_such_file_or_directory) {
            refuse(path, "symbolic link to nothing");
        }
        refuse(path, error.message());
    }
    return status;
}

bool is_open_folder(const Scan& scan, const fs::path& folder) {
    return std::any_of(scan.open_folders.begin(), scan.open_folders.end(),
                       [&](const fs::path& open) {
                           std::error_code ignored;
                           return fs::equivalent(open, folder, ignored);
                       });
}

void check_readable(const fs::path& path) {
    std::FILE* file = open_file(path, "rb");
    if (file == nullptr) {
        refuse(path, std::string("cannot be read: ") + std::strerror(errno));
    }
    std::fclose(file);
}

std::u16string child_name(const std::u16string& folder, const fs::path& path) {
    std::optional<std::u16string> component = utf8_to_utf16(utf8_text(path.filename()));
    if (!component) {
        refuse(path, "name is not valid UTF-8");
    }
    if (auto problem = component_problem(*component)) {
        refuse(path, *problem);
    }
    return folder.empty() ? *component : folder + u"\\" + *component;
}

void scan_folder(Scan& scan, const fs::path& folder, const std::u16string& prefix) {
    // Sorted by the UTF-8 bytes of their names, which on Windows are not the native ones.
    std::vector<std::pair<std::string, fs::path>> children;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        children.emplace_back(utf8_text(it->path().filename()), it->path());
    }
    if (error) {
        refuse(folder, "cannot list folder: " + error.message());
    }
    std::sort(children.begin(), children.end());

    std::vector<std::pair<fs::path, std::u16string>> subfolders;
    for (const auto& [text, path] : children) {
        std::u16string name = child_name(prefix, path);
        fs::file_status status = status_of(path, false);
        if (is_symbolic_link(path)) {
            if (!scan.options.follow_symlinks) {
                refuse(path, "symbolic link (only regular files and folders are stored; "
                             "--follow-symlinks stores what links point to)");
            }
            status = status_of(path, true);
        }
        if (fs::is_directory(status)) {
            if (is_open_folder(scan, path)) {
                refuse(path, "symbolic link into a folder that contains it");
            }
            subfolders.emplace_back(path, name);
        } else if (fs::is_regular_file(status)) {
            if (auto problem = name_problem(name)) {
                refuse(path, *problem);
            }
            if (auto clash = scan.names.add(name)) {
                refuse(path, *clash);
            }
            check_readable(path);
            std::uint64_t size = fs::file_size(path, error);
            if (error) {
                refuse(path, error.message());
            }
            scan.files.push_back({path, name, size});
        } else {
            refuse(path, "neither a regular file nor a folder");
        }
    }
    for (const auto& [path, name] : subfolders) {
        scan.open_folders.push_back(path);
        scan_folder(scan, path, name);
        scan.open_folders.pop_back();
    }
}

} // namespace

std::vector<TreeFile> scan_tree(const fs::path& root, const std::string& main,
                                const TreeOptions& options) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error)) &&
        error == std::errc::no_such_file_or_directory) {
        refuse(root, "no such folder");
    }
    if (!fs::is_directory(status_of(root, true))) {
        refuse(root, "not a folder");
    }
    Scan scan{options, {}, {}, {root}};
    scan_folder(scan, root, u"");

    // "./bin//app.exe" and "bin\\app.exe" name the same file as "bin/app.exe".
    std::string wanted = main;
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    wanted = utf8_text(path_from_utf8(wanted).lexically_normal().generic_u8string());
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
    std::rotate(scan.files.begin(), found, found + 1);
    return std::move(scan.files);
}

} // namespace tools
