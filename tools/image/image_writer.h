#pragma once
// Writing a bootstrap executable from the runtime's template image, without a toolchain:
// the payload and the entry index go into read-only sections after all others, the
// resource section is written anew, the descriptor that tells the runtime where its data
// lies is patched, and every header field that depends on the layout is brought up to
// date. Standard C++ only, so that the writer builds for any host.
#include "tools/image/resource_section.h"
#include <onefile/descriptor.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tools {

// Sections of the written image that follow the template's own.
inline constexpr char index_section_name[] = ".index";

// The optional header's Subsystem field: its offset and the two values an image has.
inline constexpr std::size_t subsystem_offset = 68;
inline constexpr std::uint16_t subsystem_gui = 2;
inline constexpr std::uint16_t subsystem_console = 3;

using onefile::format::SplashArea;

struct ImageContents {
    std::filesystem::path template_image;
    std::filesystem::path payload;
    // The entry index's bytes; none leaves the image without an index.
    std::optional<std::string> index;
    std::u16string target_spec;
    // Subsystem 3 (console) in the optional header instead of the template's 2 (GUI); the
    // entry point stays the template's.
    bool console = false;
    // The option bits of payload/descriptor.h, and the releases a start keeps (0: all).
    std::uint32_t options = 0;
    std::uint32_t keep_releases = 0;
    // What a start draws over the splash image with option_splash_progress and
    // option_splash_text: where, and in which colour (0xRRGGBB).
    SplashArea progress_area;
    std::uint32_t progress_colour = 0;
    SplashArea text_area;
    std::uint32_t text_colour = 0;
    std::vector<Resource> resources;
};

// Writes output.partial and renames it to output; nothing is left behind on failure.
// Throws std::runtime_error with a one-line message.
void write_image(const ImageContents& contents, const std::filesystem::path& output);

// The PE checksum of a whole image file, its own CheckSum field counted as 0: the value
// Windows' CheckSumMappedFile computes.
std::uint32_t image_checksum(std::span<const std::uint8_t> file);

} // namespace tools
