#pragma once
// The version resource (VS_VERSIONINFO) that Windows Explorer's Details tab shows.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

using FileVersion = std::array<std::uint16_t, 4>;

struct VersionInfo {
    std::optional<FileVersion> file_version;
    std::optional<FileVersion> product_version;
    // UTF-8; an empty value leaves the string out.
    std::string product_name;
    std::string company_name;
    std::string file_description;
    std::string legal_copyright;
    std::string original_filename;
};

// True when no field is given: the image then carries no version resource.
bool is_empty(const VersionInfo& info);

// "A.B.C.D", each part 0 to 65535; nullopt for anything else.
std::optional<FileVersion> parse_file_version(const std::string& text);

// "A.B.C.D".
std::string dotted(const FileVersion& version);

// The resource's bytes: the fixed file information, one string table in the neutral
// language with the Unicode code page ("000004b0"), and the matching translation.
// A version that is not given is 0.0.0.0 in the fixed information and has no string.
// Throws std::runtime_error for text that is not valid UTF-8.
std::string version_resource(const VersionInfo& info);

// The texts of a version resource's string tables, read back: the versions from their
// strings. Fields it does not hold stay empty; a malformed resource gives what was read
// before the fault.
VersionInfo read_version_resource(std::string_view resource);

} // namespace tools
