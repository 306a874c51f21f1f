#pragma once
// An executable around a payload: what onefile-build makes of the runtime's template, the
// payload, its entry index, the target spec and the splash's drawing, using the archive and
// the image rooms below. Here, the one call that writes it.
#include "tools/compose/splash_drawing.h"
#include "tools/image/resources.h"

#include <cstdint>
#include <filesystem>
#include <onefile/format.h>
#include <optional>
#include <string>

namespace tools {

using onefile::format::default_target_spec;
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

// Why a start could not unpack below this target directory spec, or nullopt when it can: an
// empty spec, one too long for the path buffer, a {KEYWORD} the bootstrap does not know, or
// a folder name that Windows takes for a device.
std::optional<std::string> target_spec_problem(const std::string& spec);

// Writes the executable from the runtime's template, with the entry index derived from the
// payload. Throws std::runtime_error.
void build_executable(const ExecutableOptions& options);

} // namespace tools
