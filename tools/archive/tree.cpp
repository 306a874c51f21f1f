/*
 * Walks the application folder and returns the files to store, with their Windows names and sizes,
 * or throws at the first one that cannot be stored. One Scan is passed through the recursion: it
 * gathers the files, registers their names to find clashes and keeps the stack of folders being
 * walked. scan_folder applies the exclude patterns before its other checks, stores a folder's own
 * files and then descends. scan_tree starts the walk, finds the main file among the results and
 * moves it to the front.
 */
#include "tools/archive/tree.h"

#include "tools/base/names.h"
#include "tools/base/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace tools {
namespace {

namespace fs = std::filesystem;

// Lives for one scan_tree call and refers to the caller's options. Folders are not entered in
// files or names, so an empty folder leaves no trace in the archive.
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
        // When following, a missing path means that the link's target is gone, since the link
        // itself was just found.
        if (follow && error == std::errc::no_such_file_or_directory) {
            refuse(path, "symbolic link to nothing");
        }
        refuse(path, error.message());
    }
    return status;
}

bool is_open_folder(const Scan& scan, const fs::path& folder) {
    // Compares the folders themselves, not their paths: app/bin/up linking to app is caught
    // although the paths differ. A link to a folder that is not being walked passes, and its files
    // are stored again under the link's name.
    return std::any_of(scan.open_folders.begin(), scan.open_folders.end(),
                       [&](const fs::path& open) {
                           std::error_code ignored;
                           return fs::equivalent(open, folder, ignored);
                       });
}

// Opens the file just to see that it can be, so that an unreadable one is reported during the scan
// and not halfway through the packing.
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
    // The separator is a backslash on every platform: folder u"bin" and "app.exe" give
    // u"bin\\app.exe". Names directly below the root get no leading one.
    return folder.empty() ? *component : folder + u"\\" + *component;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// UTF-8 bytes after a character's first have the form 10xxxxxx: in "é" (C3 A9), C3 & C0 is C0 and
// A9 & C0 is 80.
bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Matches by recursion on what is left of both strings. The pattern must cover the whole text, so
// both have to run out together.
bool glob(std::string_view pattern, std::string_view text) {
    if (pattern.empty())
        return text.empty();
    if (pattern.starts_with("**")) {
        std::string_view rest = pattern.substr(2);
        // "a/**/b" also matches "a/b".
        if (rest.starts_with('/') && glob(rest.substr(1), text))
            return true;
        for (std::size_t at = 0; at <= text.size(); ++at)
            if (glob(rest, text.substr(at)))
                return true;
        return false;
    }
    if (pattern.front() == '*') {
        for (std::size_t at = 0; at <= text.size(); ++at) {
            if (glob(pattern.substr(1), text.substr(at)))
                return true;
            if (at < text.size() && text[at] == '/')
                return false;
        }
        return false;
    }
    // Comes after the stars, which may match nothing, and before front() is used on the text.
    if (text.empty())
        return false;
    if (pattern.front() == '?') {
        if (text.front() == '/')
            return false;
        // Takes a whole UTF-8 character, so "?.txt" matches "é.txt", where "é" is two bytes.
        std::size_t length = 1;
        while (length < text.size() && continuation(text[length]))
            ++length;
        return glob(pattern.substr(1), text.substr(length));
    }
    return ascii_lower(pattern.front()) == ascii_lower(text.front()) &&
           glob(pattern.substr(1), text.substr(1));
}

bool excluded(const Scan& scan, const std::string& path, bool folder) {
    return std::any_of(
        scan.options.exclude.begin(), scan.options.exclude.end(),
        [&](const std::string& pattern) { return matches_exclude(pattern, path, folder); });
}

// prefix is the stored name so far, in UTF-16 with backslashes; relative is the same path in UTF-8
// with "/", for the exclude patterns. Both are empty at the root.
void scan_folder(Scan& scan, const fs::path& folder, const std::u16string& prefix,
                 const std::string& relative) {
    // Sorted by the UTF-8 bytes of their names, which on Windows are not the native ones.
    std::vector<std::pair<std::string, fs::path>> children;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        children.emplace_back(utf8_text(it->path().filename()), it->path());
    }
    // A listing that broke off must be refused, or the remaining files would be missing from the
    // archive without a word.
    if (error) {
        refuse(folder, "cannot list folder: " + error.message());
    }
    // Directory order is unspecified, so sorting keeps the archive order the same between runs.
    // Bytes compare as unsigned: "é" comes after "z".
    std::sort(children.begin(), children.end());

    std::vector<std::tuple<fs::path, std::u16string, std::string>> subfolders;
    for (const auto& [text, path] : children) {
        const std::string child_relative = relative.empty() ? text : relative + "/" + text;
        // Left out before any check: a file that Windows could not hold may be excluded.
        std::error_code no_folder;
        // is_directory follows links, so a pattern ending in "/" also leaves out a link to a
        // folder. A folder left out here is not walked at all.
        if (excluded(scan, child_relative, fs::is_directory(path, no_folder)))
            continue;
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
            // Put off until the loop is done, so that the folder's own files come first.
            subfolders.emplace_back(path, name, child_relative);
        } else if (fs::is_regular_file(status)) {
            // child_name checked the last component; this checks the whole path.
            if (auto problem = name_problem(name)) {
                refuse(path, *problem);
            }
            if (auto clash = scan.names.add(name)) {
                refuse(path, *clash);
            }
            check_readable(path);
            // Follows links, so this is the size of the content that will be read.
            std::uint64_t size = fs::file_size(path, error);
            if (error) {
                refuse(path, error.message());
            }
            scan.files.push_back({path, name, size});
        } else {
            refuse(path, "neither a regular file nor a folder");
        }
    }
    for (const auto& [path, name, child_relative] : subfolders) {
        // The stack holds the folders from the root down to the one being walked. An exception
        // skips the pop, but it also ends the whole scan.
        scan.open_folders.push_back(path);
        scan_folder(scan, path, name, child_relative);
        scan.open_folders.pop_back();
    }
}

} // namespace

bool matches_exclude(std::string_view pattern, std::string_view path, bool folder) {
    // Stripped before the search for other slashes, so "build/" still matches a folder named build
    // at any depth, such as "x/build".
    if (pattern.ends_with('/')) {
        if (!folder)
            return false;
        pattern.remove_suffix(1);
    }
    if (pattern.starts_with('/'))
        return glob(pattern.substr(1), path);
    if (pattern.find('/') != std::string_view::npos)
        return glob(pattern, path);
    const std::size_t slash = path.rfind('/');
    return glob(pattern, slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<TreeFile> scan_tree(const fs::path& root, const std::string& main,
                                const TreeOptions& options) {
    std::error_code error;
    // Looks at the root without following it, so that a missing folder and a link to nothing get
    // different messages. A root that is a link is accepted whatever follow_symlinks says.
    if (!fs::exists(fs::symlink_status(root, error)) &&
        error == std::errc::no_such_file_or_directory) {
        refuse(root, "no such folder");
    }
    if (!fs::is_directory(status_of(root, true))) {
        refuse(root, "not a folder");
    }
    Scan scan{options, {}, {}, {root}};
    scan_folder(scan, root, u"", "");

    // "./bin//app.exe" and "bin\\app.exe" name the same file as "bin/app.exe".
    std::string wanted = main;
    // Outside Windows a backslash is no separator to fs::path, so it is turned into "/" for the
    // normalizing and back afterwards to match the stored names.
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    wanted = utf8_text(path_from_utf8(wanted).lexically_normal().generic_u8string());
    std::replace(wanted.begin(), wanted.end(), '/', '\\');
    std::optional<std::u16string> main_name = utf8_to_utf16(wanted);
    auto is_main = [&](const TreeFile& file) { return main_name && file.name == *main_name; };
    auto found = std::find_if(scan.files.begin(), scan.files.end(), is_main);
    if (found == scan.files.end()) {
        std::string hint;
        for (const std::string& pattern : options.exclude) {
            // Tries each leading folder of the name and then the whole: "bin\app.exe" is tested as
            // the folder "bin", then as the file "bin/app.exe". The break is needed because npos +
            // 1 wraps to 0 and would start over.
            for (std::size_t end = wanted.find('\\');; end = wanted.find('\\', end + 1)) {
                std::string part = wanted.substr(0, end);
                std::replace(part.begin(), part.end(), '\\', '/');
                if (matches_exclude(pattern, part, end != std::string::npos))
                    hint = " (--exclude " + in_quotes(path_from_utf8(pattern)) + " leaves it out)";
                if (end == std::string::npos)
                    break;
            }
        }
        for (const TreeFile& file : scan.files) {
            if (main_name && fold_case(file.name) == fold_case(*main_name)) {
                hint = " (names are exact: did you mean \"" + printable(file.name) + "\"?)";
            }
        }
        throw std::runtime_error("main file " + in_quotes(path_from_utf8(main)) +
                                 " is not a file in " + in_quotes(root) + hint);
    }
    // Moves the main file to the front and keeps the order of the others: a, b, main, c becomes
    // main, a, b, c.
    std::rotate(scan.files.begin(), found, found + 1);
    // A member is not moved implicitly on return; without std::move the list would be copied.
    return std::move(scan.files);
}

} // namespace tools
