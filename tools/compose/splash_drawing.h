#pragma once
// What a start draws over the splash image, as the build's options ask: a progress bar while
// it writes files, and one line of status text that the application writes into the splash
// feedback file.
#include "tools/image/image_writer.h"

#include <cstdint>
#include <optional>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace tools {

struct SplashDrawing {
    bool progress = false;
    // None: a bar of default_bar_height pixels along the image's bottom edge.
    std::optional<SplashArea> progress_area;
    // The tape's yellow and the caption's pale blue of the default image.
    std::uint32_t progress_colour = 0xF4BE4F;
    // None: the application's text is not shown.
    std::optional<SplashArea> text_area;
    std::uint32_t text_colour = 0xD2E6F0;
};

inline constexpr std::uint32_t default_bar_height = 4;

// Adds --splash-progress, --splash-progress-area, --splash-progress-color, --splash-text-area
// and --splash-text-color to the group; --no-splash excludes them all.
void add_splash_drawing_options(CLI::App* group, SplashDrawing& drawing, CLI::Option* no_splash);

// Puts the drawing into the image's contents for a splash image of width x height pixels: the
// option bits, areas and colours. Throws std::runtime_error for an area that does not lie
// inside the image.
void apply_splash_drawing(const SplashDrawing& drawing, std::uint32_t width, std::uint32_t height,
                          ImageContents& contents);

} // namespace tools
