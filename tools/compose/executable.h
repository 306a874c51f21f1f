#pragma once
// An executable around a payload: what onefile-build makes of the runtime's template, the
// payload, its entry index, the target spec and the splash's drawing, using the archive and
// the image rooms below. Here, the one call that writes it.
#include "tools/compose/splash_drawing.h"
#include "tools/image/image_writer.h"
#include "tools/image/resources.h"

#include <cstdint>
#include <filesystem>
#include <onefile/format.h>
#include <optional>
#include <string>

namespace tools {

// The prebuilt bootstrap in the runtime folder that every executable is written from.
inline constexpr char bootstrap_template_name[] = "onefile-bootstrap.exe";

struct ExecutableOptions {
    std::filesystem::path payload;
    std::filesystem::path output;
    // The target build's runtime folder: the bootstrap template and resources/.
    std::filesystem::path runtime_dir;
    std::u16string target_spec;
    ResourceOptions resources;
    // Place the entry index beside the payload, so that starts with every file current
    // need not decompress it.
    bool entry_index = true;
    // A console-subsystem image instead of a GUI one.
    bool console = false;
    // The option bits of payload/descriptor.h.
    std::uint32_t options = 0;
    SplashDrawing splash_drawing;
    // How many release folders of the product a start keeps, removing older ones (0: all).
    std::uint32_t keep_releases = 0;
};

// The largest splash image: the most common screen size. A larger image covers the whole
// screen of most users, and every start decodes it into memory at 4 bytes a pixel.
inline constexpr std::uint32_t max_splash_width = 1920;
inline constexpr std::uint32_t max_splash_height = 1080;

// Why the runtime folder cannot be built from, or nullopt: the template or resources/
// missing. The folder is named absolute, in the host's own form.
std::optional<std::string> runtime_problem(const std::filesystem::path& runtime);

// Reads and checks every input but the payload, from a runtime folder that runtime_problem
// accepts: the icons, the splash image and its size, the splash's drawing, the manifest. A
// build calls it before it packs anything, so that a bad input costs no packing. Throws
// std::runtime_error with one line.
ImageContents prepare_executable(const ExecutableOptions& options);

// Writes the executable from the prepared contents, the payload, its entry index derived
// from the payload, and the target spec. Throws std::runtime_error.
void build_executable(const ExecutableOptions& options, ImageContents contents);

} // namespace tools
