#include "tools/compose/target_folder.h"

#include "tools/base/names.h"
#include "tools/base/platform.h"

#include <onefile/format.h>
#include <onefile/xxhash64.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t digest_piece = 1 << 20;
// Code points kept of a name, well below the 255 units a folder name may have.
constexpr std::size_t max_name_code_points = 100;

// Characters Windows refuses in a file name, and the braces that would start a keyword
// in the spec, become "_"; trailing dots and spaces, which Windows drops, go.
std::string folder_name(const std::string& text) {
    std::string out;
    std::size_t code_points = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80 && code_points++ == max_name_code_points)
            break;
        out += c < 0x20 || std::strchr("<>:\"/\\|?*{}", c) != nullptr ? '_' : static_cast<char>(c);
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    const auto first = out.find_first_not_of(' ');
    out = first == std::string::npos ? "" : out.substr(first);
    // A device name keeps its meaning whatever follows its first dot: the "_" goes before it.
    if (const auto units = utf8_to_utf16(out); units && is_reserved_device_name(*units))
        out.insert(std::min(out.find('.'), out.size()), 1, '_');
    return out;
}

namespace format = onefile::format;

// The bootstrap's target directory buffer holds 4096 units with its terminator.
constexpr std::size_t max_spec_units = format::path_capacity - 1;

std::string position(std::size_t index) {
    return "character " + std::to_string(index + 1);
}

// Keywords whose values are absolute: the spec may begin with one of them.
bool gives_absolute_folder(format::Keyword keyword) {
    using enum format::Keyword;
    return keyword == cache_dir || keyword == home || keyword == temp || keyword == program ||
           keyword == program_base || keyword == program_dir;
}

bool is_ascii_letter(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
}

// Where the spec's root ends: after a leading {KEYWORD} with an absolute value, "X:\" or
// "\\server\share"; nullopt for a spec with no such root.
std::optional<std::size_t> root_length(std::u16string_view text) {
    if (text.starts_with(u'{')) {
        const std::size_t close = text.find(u'}');
        format::Keyword keyword;
        if (close != std::u16string_view::npos &&
            format::find_keyword(text.data() + 1, close - 1, keyword) &&
            gives_absolute_folder(keyword))
            return close + 1;
        return std::nullopt;
    }
    if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == u':' && text[2] == u'\\')
        return 2;
    if (text.starts_with(u"\\\\")) {
        const std::size_t server_end = text.find(u'\\', 2);
        if (server_end == std::u16string_view::npos || server_end == 2)
            return std::nullopt;
        const std::u16string_view server = text.substr(2, server_end - 2);
        // "\\.\" and "\\?\" reach devices and raw paths, not a share.
        if (server == u"." || server == u"?")
            return std::nullopt;
        const std::size_t share_end = std::min(text.find(u'\\', server_end + 1), text.size());
        if (share_end == server_end + 1)
            return std::nullopt;
        return share_end;
    }
    return std::nullopt;
}

// The first "{" that another "{" or the end of the spec reaches before a "}".
std::optional<std::size_t> unclosed_keyword(std::u16string_view text) {
    for (std::size_t at = text.find(u'{'); at != std::u16string_view::npos;
         at = text.find(u'{', at + 1)) {
        const std::size_t next = text.find_first_of(u"{}", at + 1);
        if (next == std::u16string_view::npos || text[next] == u'{')
            return at;
    }
    return std::nullopt;
}

// Calls each(component, offset) for the spec's folders, split at either separator.
template <typename Each>
std::optional<std::string> each_folder(std::u16string_view text, Each each) {
    for (std::size_t start = 0, end; start <= text.size(); start = end + 1) {
        end = std::min(text.find_first_of(u"\\/", start), text.size());
        if (auto problem = each(text.substr(start, end - start), start))
            return problem;
    }
    return std::nullopt;
}

} // namespace

bool is_auto_spec(std::string_view spec) {
    return spec.size() == std::strlen(auto_spec) &&
           std::equal(spec.begin(), spec.end(), auto_spec, [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
}

std::optional<std::string> target_spec_problem(const std::string& spec) {
    std::optional<std::u16string> units = utf8_to_utf16(spec);
    if (!units)
        return "the target spec is not valid UTF-8";
    if (units->empty())
        return "the target spec is empty";
    if (units->size() > max_spec_units)
        return "the target spec has " + std::to_string(units->size()) +
               " UTF-16 units, more than " + std::to_string(max_spec_units);
    if (units->find(u'\0') != std::u16string::npos)
        return "the target spec holds a NUL character";
    const std::u16string_view text(*units);
    // A start drops an unclosed token and expands what is left, somewhere else.
    if (const auto open = unclosed_keyword(text))
        return "the target spec's \"{\" at " + position(*open) +
               " opens a keyword that no \"}\" closes";
    // The same walk the bootstrap makes when it expands the spec, so that the build refuses
    // every spec that a start would refuse.
    const format::SpecScan scan = format::scan_path_spec(
        units->c_str(), [](char16_t) { return true; }, [](format::Keyword) { return true; });
    if (scan.fault == format::SpecFault::stray_brace)
        return "the target spec has a \"}\" at " + position(scan.stopped_at) +
               " that closes no {KEYWORD} token (a spec cannot hold a literal brace)";
    if (scan.fault == format::SpecFault::unknown_keyword) {
        const std::size_t open = text.rfind(u'{', scan.stopped_at);
        return "the target spec names the unknown keyword " +
               printable(text.substr(open, scan.stopped_at + 1 - open));
    }
    // A folder named like a device would make every start open the device instead; only
    // components without a {KEYWORD} are known before the start.
    if (auto problem = each_folder(
            text, [](std::u16string_view folder, std::size_t) -> std::optional<std::string> {
                if (folder.find(u'{') == std::u16string_view::npos &&
                    is_reserved_device_name(folder))
                    return "the target spec's folder \"" + printable(folder) +
                           "\" is a reserved Windows device name";
                return std::nullopt;
            }))
        return problem;
    // A relative folder is taken from the current folder of each start: often Downloads.
    const std::optional<std::size_t> root = root_length(text);
    if (!root)
        return std::string("the target spec is not an absolute folder: begin it with {CACHE_DIR}, "
                           "{HOME}, {TEMP}, {PROGRAM_DIR}, a drive (C:\\...) or a share "
                           "(\\\\server\\share\\...), or give auto") +
               // Variables are the shell's: a start never expands them.
               (text.starts_with(u'%') ? " (%VARIABLES% are not expanded: {CACHE_DIR} is "
                                         "%LOCALAPPDATA%)"
                                       : "");
    bool in_token = false;
    for (std::size_t at = *root; at < text.size(); ++at) {
        const char16_t unit = text[at];
        if (unit == u'{' || unit == u'}') {
            in_token = unit == u'{';
        } else if (!in_token && (unit < 0x20 || std::u16string_view(u"<>:\"|?*/").find(unit) !=
                                                    std::u16string_view::npos)) {
            const std::string shown = unit < 0x20
                                          ? "control character"
                                          : "character '" + std::string(1, char(unit)) + "'";
            return "the target spec holds the " + shown + " at " + position(at) +
                   ", which Windows does not allow in a folder name" +
                   (unit == u'/' ? " (folders are separated by \"\\\")" : "");
        }
    }
    const std::u16string_view below = text.substr(*root);
    return each_folder(
        below, [&](std::u16string_view folder, std::size_t at) -> std::optional<std::string> {
            // Two separators in a row, often a "\\" meant as an escape, which specs do not have.
            if (folder.empty() && at != 0 && at != below.size())
                return "the target spec has two separators in a row at " + position(*root + at) +
                       " (a spec has no escapes: write one \"\\\")";
            if (folder.empty() || folder.find(u'{') != std::u16string_view::npos)
                return std::nullopt;
            if (folder == u"." || folder == u"..")
                return "the target spec's folder \"" + printable(folder) +
                       "\" names no folder of its own";
            if (folder.back() == u'.' || folder.back() == u' ')
                return "the target spec's folder \"" + printable(folder) +
                       "\" ends with a dot or a space, which Windows drops";
            return std::nullopt;
        });
}

bool is_release_spec(std::string_view spec) {
    constexpr std::string_view root = "{CACHE_DIR}\\";
    const std::size_t last = spec.rfind('\\');
    if (!spec.starts_with(root) || last < root.size() + 1)
        return false;
    const std::string_view name = spec.substr(root.size(), last - root.size());
    const std::string release(spec.substr(last + 1));
    return name.find_first_of("\\{}") == std::string_view::npos &&
           onefile::format::is_release_name(release.c_str());
}

std::string application_name(const std::string& product_name, const fs::path& output) {
    std::string name = folder_name(product_name);
    if (name.empty())
        name = folder_name(utf8_text(output.stem()));
    return name.empty() ? "app" : name;
}

std::string default_assembly_name(const std::string& product_name, const fs::path& output) {
    std::string name;
    for (const char c : application_name(product_name, output)) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        // One "_" for each character that is not kept, however many bytes it takes.
        if (kept)
            name += c;
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            name += '_';
    }
    return name;
}

std::uint64_t payload_digest(const fs::path& payload) {
    std::ifstream in(payload, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read payload " + payload.string());
    std::vector<unsigned char> piece(digest_piece);
    std::vector<unsigned char> digests;
    std::uint64_t length = 0;
    while (in) {
        in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        length += got;
        const std::uint64_t digest = onefile::xxh64(piece.data(), got, 0);
        for (int shift = 0; shift < 64; shift += 8)
            digests.push_back(static_cast<unsigned char>(digest >> shift));
    }
    if (in.bad())
        throw std::runtime_error("cannot read payload " + payload.string());
    return onefile::xxh64(digests.data(), digests.size(), length);
}

std::string auto_target_spec(const std::string& product_name, const fs::path& output,
                             const fs::path& payload) {
    const std::string name = application_name(product_name, output);
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx",
                  static_cast<unsigned long long>(payload_digest(payload)));
    return "{CACHE_DIR}\\" + name + "\\" + std::string(digits, onefile::format::release_digits);
}

} // namespace tools
