#include "tools/image/version_resource.h"

#include "tools/base/names.h"

#include <onefile/format.h>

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
constexpr std::uint32_t translation = 0x04B00000;

void put_text(std::string& out, const std::u16string& text) {
    for (char16_t unit : text)
        onefile::format::append_le(out, static_cast<std::uint16_t>(unit), 2);
    onefile::format::append_le(out, 0, 2);
}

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
    onefile::format::append_le(out, 0, 2);
    onefile::format::append_le(out, value_length, 2);
    onefile::format::append_le(out, text ? 1 : 0, 2);
    put_text(out, key);
    pad4(out);
    out += value;
    for (const std::string& child : children) {
        pad4(out);
        out += child;
    }
    if (out.size() > 0xFFFF)
        throw std::runtime_error("the version resource's texts are too long");
    out[0] = static_cast<char>(out.size() & 0xff);
    out[1] = static_cast<char>(out.size() >> 8);
    return out;
}

std::string string_node(const std::u16string& key, const std::u16string& value) {
    std::string bytes;
    put_text(bytes, value);
    return node(key, bytes, static_cast<std::uint16_t>(value.size() + 1), true);
}

std::string dotted(const FileVersion& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}

void put_version(std::string& out, const std::optional<FileVersion>& version) {
    const FileVersion parts = version.value_or(FileVersion{});
    onefile::format::append_le(out, std::uint32_t(parts[0]) << 16 | parts[1], 4);
    onefile::format::append_le(out, std::uint32_t(parts[2]) << 16 | parts[3], 4);
}

} // namespace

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
    std::string fixed;
    onefile::format::append_le(fixed, fixed_info_signature, 4);
    onefile::format::append_le(fixed, fixed_info_structure_version, 4);
    put_version(fixed, info.file_version);
    put_version(fixed, info.product_version);
    onefile::format::append_le(fixed, file_flags_mask, 4);
    onefile::format::append_le(fixed, 0, 4);
    onefile::format::append_le(fixed, os_nt_windows32, 4);
    onefile::format::append_le(fixed, file_type_application, 4);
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
