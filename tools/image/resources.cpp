/*
 * Gathers an executable's icons, splash image, manifest and version data into the flat list that
 * resource_section lays out, and throws on the first input that fails a check. collect_resources
 * drives the work: icons are loaded and sorted first, because their position decides the ids that
 * the icon directory repeats, and the manifest is made by filling in a template. The elevation
 * queries search a finished manifest for the same attribute text that the template step edits.
 * splash_size reads the splash file on its own, with the same header check as collect_resources.
 */
#include "tools/image/resources.h"

#include "tools/base/platform.h"
#include "tools/image/icon_image.h"
#include "tools/image/resource_section.h"

#include <onefile/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* assembly_name_placeholder = "@ASSEMBLY_NAME@";
// Ends with the opening quote, so the level's value starts right after a match.
constexpr const char* execution_level_attribute = "<requestedExecutionLevel level=\"";
constexpr std::array<int, 7> default_icon_sizes = {16, 24, 32, 48, 64, 128, 256};
constexpr std::uint16_t process_manifest_id = 1;

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Binary mode matters on Windows, where text mode would alter the CR LF pair inside the PNG
// signature. An empty file gives an empty string, which is left to the callers' checks.
std::string read_file(const fs::path& path, const std::string& described) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + described);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The caller must make sure that four bytes exist at offset. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended over the higher ones; 00 00 01 00 gives 256.
std::uint32_t read_be32(std::string_view data, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(data[offset + i]);
    return value;
}

// The signature and a well-formed IHDR as first chunk; the rest is left to the decoder.
ImageSize read_png_header(const std::string& data, const std::string& source) {
    const std::optional<ImageSize> size = png_size(data);
    // png_size has to succeed first: it proves that the data has at least 33 bytes, which keeps
    // the reads at 8 and 12 in range. An IHDR chunk is 13 bytes long.
    if (!size || read_be32(data, 8) != 13 || data.compare(12, 4, "IHDR") != 0)
        fail(source + " is not a PNG file");
    if (size->width == 0 || size->height == 0)
        fail(source + " is not a PNG file: its header gives no image size");
    return *size;
}

std::string described_icon(const ResourceOptions& options, const fs::path& path) {
    return (options.icons.empty() ? "the runtime's icon " : "--icon ") + in_quotes(path);
}

// Ids follow ascending size, as the shell expects of an icon directory.
std::vector<IconImage> load_icons(const ResourceOptions& options) {
    // Icons given in the options replace the whole default set; the two are not mixed.
    std::vector<fs::path> paths = options.icons;
    if (paths.empty())
        for (int size : default_icon_sizes)
            paths.push_back(options.defaults_dir / ("icon-" + std::to_string(size) + ".png"));
    std::vector<IconImage> icons;
    for (const auto& path : paths) {
        const std::string described = described_icon(options, path);
        const std::string data = read_file(path, described);
        try {
            // One file may yield several images, all of which join the same list.
            for (IconImage& icon : read_icon_file(data))
                icons.push_back(std::move(icon));
        } catch (const std::runtime_error& error) {
            // The reader is handed bytes alone, so the file's description is added to its message
            // here.
            fail(described + " " + error.what());
        }
    }
    // Sorting after all files are read puts equal sizes side by side even when they come from
    // different files, which the search for twins needs.
    std::sort(icons.begin(), icons.end(),
              [](const IconImage& a, const IconImage& b) { return a.size < b.size; });
    const auto twin = std::adjacent_find(icons.begin(), icons.end(),
                                         [](auto& a, auto& b) { return a.size == b.size; });
    if (twin != icons.end())
        fail("two icons are " + std::to_string(twin->size) + " pixels; each size may appear once");
    return icons;
}

// RT_GROUP_ICON: header (reserved, type 1, count), then one 14-byte entry per RT_ICON.
// Planes stay 0 and the bit count is 32, as for PNG-compressed icons.
std::string icon_directory(const std::vector<IconImage>& icons) {
    std::string out;
    onefile::format::append_le(out, 0, 2);
    onefile::format::append_le(out, 1, 2);
    onefile::format::append_le(out, static_cast<std::uint16_t>(icons.size()), 2);
    for (std::size_t i = 0; i < icons.size(); ++i) {
        // A byte cannot hold 256, so the format writes that size as 0; 48 is stored as 48.
        const auto dimension = static_cast<char>(icons[i].size == 256 ? 0 : icons[i].size);
        out += {dimension, dimension, 0, 0};
        onefile::format::append_le(out, 0, 2);
        onefile::format::append_le(out, 32, 2);
        onefile::format::append_le(out, static_cast<std::uint32_t>(icons[i].png.size()), 4);
        // This id must equal the one collect_resources gives the same icon, also its position plus
        // one.
        onefile::format::append_le(out, static_cast<std::uint16_t>(i + 1), 2);
    }
    return out;
}

// Builds a new string rather than replacing in place, so the ampersands of added entities are not
// escaped again.
std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string manifest_text(const ResourceOptions& options) {
    const std::string& name = options.assembly_name;
    if (name.empty())
        fail("the assembly name is empty");
    // Escaping would not help here, as XML 1.0 bars most control characters in any form. Without
    // the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would be
    // refused too.
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        fail("the assembly name must not contain control characters");
    const auto template_path = options.defaults_dir / "manifest.xml";
    std::string text =
        read_file(template_path, "the runtime's manifest " + in_quotes(template_path));
    const auto at = text.find(assembly_name_placeholder);
    if (at == std::string::npos)
        fail(template_path.string() + " has no " + assembly_name_placeholder + " placeholder");
    // Only the first placeholder is filled in. The escaped name holds no "<", so the search for
    // the level below cannot find a match that starts inside it.
    text.replace(at, std::strlen(assembly_name_placeholder), xml_escape(name));
    // The template's own level stays as it is unless another one is asked for, so that an
    // image built without the option keeps the template's bytes.
    if (!options.execution_level.empty()) {
        // The level goes into the text unescaped, so only the listed values get through.
        if (std::find_if(std::begin(execution_levels), std::end(execution_levels),
                         [&](const char* level) { return options.execution_level == level; }) ==
            std::end(execution_levels))
            fail("unknown execution level " + options.execution_level);
        const auto level = text.find(execution_level_attribute);
        const auto value = level + std::strlen(execution_level_attribute);
        // When the attribute is missing, value has wrapped around and is meaningless; end then
        // takes npos from level and the check below stops before value is used.
        const auto end = level == std::string::npos ? level : text.find('"', value);
        if (end == std::string::npos)
            fail(template_path.string() + " has no requestedExecutionLevel element");
        // Replaces just the characters between the quotes, for example the 9 of asInvoker with the
        // 16 of highestAvailable.
        text.replace(value, end - value, options.execution_level);
    }
    return text;
}

fs::path splash_path(const ResourceOptions& options) {
    return options.splash.value_or(options.defaults_dir / "splash.png");
}

} // namespace

bool manifest_asks_elevation(const std::string& manifest) {
    const auto level = manifest.find(execution_level_attribute);
    if (level == std::string::npos) {
        return false;
    }
    const auto value = level + std::strlen(execution_level_attribute);
    // Without a closing quote the length becomes huge and substr takes the rest of the text.
    const std::string named = manifest.substr(value, manifest.find('"', value) - value);
    return named == "requireAdministrator" || named == "highestAvailable";
}

bool asks_elevation(const std::vector<Resource>& resources) {
    return std::any_of(resources.begin(), resources.end(), [](const Resource& resource) {
        return resource.type == rt_manifest && manifest_asks_elevation(resource.data);
    });
}

std::optional<ImageSize> png_size(std::string_view data) {
    // Signature 8, chunk length and type 8, IHDR data 13 and checksum 4 make 33 bytes. The data
    // starts at 16 with the width, followed by the height at 20.
    const auto header_end = sizeof png_signature + 8 + 13 + 4;
    if (data.size() < header_end || std::memcmp(data.data(), png_signature, 8) != 0)
        return std::nullopt;
    return ImageSize{read_be32(data, 16), read_be32(data, 20)};
}

std::string describe_splash(const ResourceOptions& options) {
    return (options.splash ? "--splash " : "the runtime's splash ") +
           in_quotes(splash_path(options));
}

std::optional<ImageSize> splash_size(const ResourceOptions& options) {
    // Returns before touching any file, so a splash path that cannot be read does not matter here.
    if (options.no_splash)
        return std::nullopt;
    const std::string described = describe_splash(options);
    return read_png_header(read_file(splash_path(options), described), described);
}

std::vector<Resource> collect_resources(const ResourceOptions& options) {
    const auto icons = load_icons(options);
    std::vector<Resource> resources;
    for (std::size_t i = 0; i < icons.size(); ++i)
        resources.push_back({rt_icon, static_cast<std::uint16_t>(i + 1), icons[i].png});
    resources.push_back({rt_group_icon, 1, icon_directory(icons)});
    if (!options.no_splash) {
        const std::string described = describe_splash(options);
        std::string splash = read_file(splash_path(options), described);
        // Called for its check alone, with the size dropped; it must come before the bytes are
        // moved away.
        read_png_header(splash, described);
        resources.push_back({rt_rcdata, splash_resource_id, std::move(splash)});
    }
    resources.push_back({rt_manifest, process_manifest_id, manifest_text(options)});
    if (!is_empty(options.version))
        resources.push_back({rt_version, 1, version_resource(options.version)});
    return resources;
}

} // namespace tools
