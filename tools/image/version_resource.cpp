/*
 * Writes and reads the version resource, a tree of length-prefixed nodes. Writing goes bottom-up:
 * strings become finished nodes first and are handed to node() as children, so a parent's length
 * is known when its header is completed. Reading goes top-down through walk_nodes, which reports
 * text leaves to a callback that sorts them by key into a VersionInfo and passes over the binary
 * fixed information. In both directions the versions pass through text: dotted makes it and
 * parse_file_version takes it apart.
 */
#include "tools/image/version_resource.h"

#include "tools/base/names.h"

#include <onefile/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tools {
namespace {

constexpr std::uint32_t fixed_info_signature = 0xFEEF04BD;
constexpr std::uint32_t fixed_info_structure_version = 0x00010000;
constexpr std::uint32_t file_flags_mask = 0x3F;
constexpr std::uint32_t os_nt_windows32 = 0x00040004;
constexpr std::uint32_t file_type_application = 1;
// Language 0 (neutral), code page 1200 (UTF-16).
constexpr char string_table_key[] = "000004b0";
// Language in the low half, code page in the high half: 0x04B0 is 1200. It must name the same pair
// as string_table_key, because readers build the table's key from it.
constexpr std::uint32_t translation = 0x04B00000;

// The terminating zero is written for an empty text too, which then takes 2 bytes.
void put_text(std::string& out, const std::u16string& text) {
    for (char16_t unit : text)
        onefile::format::append_le(out, static_cast<std::uint16_t>(unit), 2);
    onefile::format::append_le(out, 0, 2);
}

// The outer % 4 turns a gap of 4 into 0: size 6 gets 2 bytes, size 8 none. The padding counts from
// the start of out, which matches the whole resource only because node() starts each child on a
// 4-byte boundary.
void pad4(std::string& out) {
    out.append((4 - out.size() % 4) % 4, '\0');
}

std::u16string utf16(const std::string& text) {
    std::optional<std::u16string> units = utf8_to_utf16(text);
    if (!units)
        throw std::runtime_error("version text is not valid UTF-8: " + text);
    return *units;
}

// Every node of the version tree: its length, its value's length (in bytes for binary
// values, in UTF-16 units for text), its type (1 text, 0 binary), its key, then its
// value and children, each starting on a 4-byte boundary of the resource.
std::string node(const std::u16string& key, const std::string& value, std::uint16_t value_length,
                 bool text, const std::vector<std::string>& children = {}) {
    std::string out;
    // Holds the place of the length, which is filled in below once the children are in.
    onefile::format::append_le(out, 0, 2);
    onefile::format::append_le(out, value_length, 2);
    onefile::format::append_le(out, text ? 1 : 0, 2);
    put_text(out, key);
    pad4(out);
    out += value;
    for (const std::string& child : children) {
        // Padding goes before a child and not after the last one, so a node's length covers the
        // gaps between its children but no padding behind it.
        pad4(out);
        out += child;
    }
    // The length field has 16 bits. A parent contains its children, so this limits the whole
    // resource to 65535 bytes.
    if (out.size() > 0xFFFF)
        throw std::runtime_error("the version resource's texts are too long");
    out[0] = static_cast<char>(out.size() & 0xff);
    out[1] = static_cast<char>(out.size() >> 8);
    return out;
}

std::string string_node(const std::u16string& key, const std::u16string& value) {
    std::string bytes;
    put_text(bytes, value);
    // The count includes the terminating zero: "1.0" counts 4 units in 8 bytes. A count too large
    // for 16 bits means over 0xFFFF bytes, so node() throws before a truncated one gets out.
    return node(key, bytes, static_cast<std::uint16_t>(value.size() + 1), true);
}

void put_version(std::string& out, const std::optional<FileVersion>& version) {
    const FileVersion parts = version.value_or(FileVersion{});
    onefile::format::append_le(out, std::uint32_t(parts[0]) << 16 | parts[1], 4);
    onefile::format::append_le(out, std::uint32_t(parts[2]) << 16 | parts[3], 4);
}

// The depth of a string's node: VS_VERSIONINFO, StringFileInfo, the table, the string.
constexpr int deepest_node = 4;

// Walks the node at offset and its children down to deepest_node, handing every text leaf
// to found(key, value). Deeper nodes, which no version resource has, are not walked, so
// that a crafted resource cannot nest its way through the stack.
template <typename Found>
void walk_nodes(std::string_view resource, std::size_t offset, std::size_t end, int depth,
                Found& found) {
    // Does no bounds check itself: at + 2 must already be known to lie within the resource.
    const auto word = [&](std::size_t at) {
        return static_cast<std::size_t>(onefile::format::get_le(
            reinterpret_cast<const unsigned char*>(resource.data()) + at, 2));
    };
    // Stops at a zero unit or at limit. Then after is set one unit further in both cases, so it
    // can lie beyond limit and has to be compared with the node's end before use.
    const auto text_at = [&](std::size_t at, std::size_t limit, std::size_t& after) {
        std::u16string text;
        for (; at + 2 <= limit && word(at) != 0; at += 2)
            text.push_back(static_cast<char16_t>(word(at)));
        after = at + 2;
        return text;
    };
    const auto align = [](std::size_t at) { return (at + 3) & ~std::size_t(3); };
    if (offset + 6 > end || depth > deepest_node)
        return;
    const std::size_t length = word(offset), value_length = word(offset + 2);
    const bool text = word(offset + 4) == 1;
    // A length that runs past the parent is cut to the parent's end, so children are not read
    // outside it.
    const std::size_t node_end = std::min(end, offset + length);
    if (length < 6)
        return;
    std::size_t at = 0;
    const std::u16string key = text_at(offset + 6, node_end, at);
    at = align(at);
    // Text lengths count units, binary ones bytes: 4 means 8 bytes in a string, while the fixed
    // information's 52 means 52 bytes.
    const std::size_t value_bytes = text ? 2 * value_length : value_length;
    // StringFileInfo and the table are text nodes with a value length of 0, so they are not
    // reported. A value that overruns its node is skipped.
    if (text && value_length > 0 && at + value_bytes <= node_end) {
        std::size_t ignored = 0;
        found(key, text_at(at, at + value_bytes, ignored));
    }
    // Lengths leave out the padding behind a node: a child of 30 bytes at 40 ends at 70, and the
    // next starts at 72.
    for (at = align(at + value_bytes); at + 6 <= node_end; at = align(at + word(at))) {
        // A zero length would leave at where it is and the loop would not end.
        if (word(at) == 0)
            break;
        walk_nodes(resource, at, node_end, depth + 1, found);
    }
}

} // namespace

std::string dotted(const FileVersion& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}

VersionInfo read_version_resource(std::string_view resource) {
    VersionInfo info;
    // Matches by key alone, whatever table the string is in; other keys are ignored and a repeated
    // key overwrites the earlier value. A version text not of the form A.B.C.D, such as "1.2",
    // leaves its field unset.
    auto found = [&](const std::u16string& key, const std::u16string& value) {
        const std::string text = printable(value);
        if (key == u"CompanyName")
            info.company_name = text;
        else if (key == u"FileDescription")
            info.file_description = text;
        else if (key == u"FileVersion")
            info.file_version = parse_file_version(text);
        else if (key == u"LegalCopyright")
            info.legal_copyright = text;
        else if (key == u"OriginalFilename")
            info.original_filename = text;
        else if (key == u"ProductName")
            info.product_name = text;
        else if (key == u"ProductVersion")
            info.product_version = parse_file_version(text);
    };
    walk_nodes(resource, 0, resource.size(), 1, found);
    return info;
}

bool is_empty(const VersionInfo& info) {
    return !info.file_version && !info.product_version && info.product_name.empty() &&
           info.company_name.empty() && info.file_description.empty() &&
           info.legal_copyright.empty() && info.original_filename.empty();
}

std::optional<FileVersion> parse_file_version(const std::string& text) {
    FileVersion version{};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < version.size(); ++i) {
        if (i > 0) {
            if (at == end || *at != '.')
                return std::nullopt;
            ++at;
        }
        unsigned value = 0;
        // from_chars takes no sign and no leading blank, so "1.-2.3.4" fails, while leading zeros
        // pass. An empty part, as in "1..3.4", is an error too.
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc() || next == at || value > 0xFFFF)
            return std::nullopt;
        version[i] = static_cast<std::uint16_t>(value);
        at = next;
    }
    if (at != end)
        return std::nullopt;
    return version;
}

std::string version_resource(const VersionInfo& info) {
    // Thirteen 32-bit words, 52 bytes, in the order the format fixes.
    std::string fixed;
    onefile::format::append_le(fixed, fixed_info_signature, 4);
    onefile::format::append_le(fixed, fixed_info_structure_version, 4);
    put_version(fixed, info.file_version);
    put_version(fixed, info.product_version);
    onefile::format::append_le(fixed, file_flags_mask, 4);
    onefile::format::append_le(fixed, 0, 4);
    onefile::format::append_le(fixed, os_nt_windows32, 4);
    onefile::format::append_le(fixed, file_type_application, 4);
    // The subtype and the two halves of the file date, which are left zero.
    onefile::format::append_le(fixed, 0, 4);
    onefile::format::append_le(fixed, 0, 4);
    onefile::format::append_le(fixed, 0, 4);

    // In the order that resource compilers commonly write them.
    const std::pair<const char16_t*, std::string> fields[] = {
        {u"CompanyName", info.company_name},
        {u"FileDescription", info.file_description},
        {u"FileVersion", info.file_version ? dotted(*info.file_version) : ""},
        {u"LegalCopyright", info.legal_copyright},
        {u"OriginalFilename", info.original_filename},
        {u"ProductName", info.product_name},
        {u"ProductVersion", info.product_version ? dotted(*info.product_version) : ""},
    };
    std::vector<std::string> strings;
    for (const auto& [key, value] : fields)
        if (!value.empty())
            strings.push_back(string_node(key, utf16(value)));

    std::string translation_value;
    onefile::format::append_le(translation_value, translation, 4);
    const std::string table = node(utf16(string_table_key), "", 0, true, strings);
    const std::string string_info = node(u"StringFileInfo", "", 0, true, {table});
    const std::string var_info =
        node(u"VarFileInfo", "", 0, true, {node(u"Translation", translation_value, 4, false)});
    return node(u"VS_VERSION_INFO", fixed, static_cast<std::uint16_t>(fixed.size()), false,
                {string_info, var_info});
}

} // namespace tools
