/*
 * Turns the command line's splash drawing choices into fields of the image contents, in two
 * stages. While CLI11 parses, validators refuse malformed text and callbacks store the areas and
 * colours in the caller's SplashDrawing. Later, with the splash image's size at hand,
 * apply_splash_drawing checks the areas against it and sets an option bit for each part asked for.
 * A well-formed area can therefore still be refused in the second stage.
 */
#include "tools/compose/splash_drawing.h"

#include <onefile/descriptor.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

namespace tools {
namespace {

// Decimal digits alone, as many as a 32-bit value takes.
std::optional<std::uint32_t> parse_number(std::string_view text, int base) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The end check refuses trailing text: "12a" stops at the "a", and in base 16 "0x1234" stops
    // at the "x". A value past 32 bits, such as 4294967296, sets error. The empty test comes
    // before front(), which needs a character.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        text.front() == '+' || text.front() == '-')
        return std::nullopt;
    return value;
}

std::optional<SplashArea> parse_area(const std::string& text) {
    std::uint32_t values[4];
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        // The last piece runs to the end of the text, so a fifth value stays in it: "1,2,3,4,5"
        // leaves "4,5", which parse_number refuses at its comma.
        const std::size_t comma = i < 3 ? text.find(',', at) : text.size();
        if (comma == std::string::npos)
            return std::nullopt;
        const auto value = parse_number(std::string_view(text).substr(at, comma - at), 10);
        if (!value)
            return std::nullopt;
        values[i] = *value;
        at = comma + 1;
    }
    // X and Y may be 0, the image's top left corner, but an area without width or height would
    // show nothing.
    if (values[2] == 0 || values[3] == 0)
        return std::nullopt;
    return SplashArea{values[0], values[1], values[2], values[3]};
}

// The length is fixed because parse_number also takes fewer digits: "FFF" would otherwise become
// 0x000FFF, a blue, instead of white.
std::optional<std::uint32_t> parse_colour(const std::string& text) {
    if (text.size() != 6)
        return std::nullopt;
    return parse_number(text, 16);
}

// The callback keeps a reference to area, so the drawing must outlive the parse. The validator
// answers with an empty string to accept the text, or with the message to show.
CLI::Option* add_area(CLI::App* group, const std::string& name, std::optional<SplashArea>& area,
                      const std::string& description) {
    return group
        ->add_option_function<std::string>(
            name, [&area](const std::string& text) { area = parse_area(text); }, description)
        ->check(CLI::Validator(
            [](std::string& text) {
                return parse_area(text) ? "" : "not X,Y,WIDTH,HEIGHT with a width and height";
            },
            "X,Y,W,H"));
}

CLI::Option* add_colour(CLI::App* group, const std::string& name, std::uint32_t& colour,
                        const std::string& description) {
    // CLI11 runs the validator before the callback, on the same text, so the callback can
    // dereference the result without testing it.
    return group
        ->add_option_function<std::string>(
            name, [&colour](const std::string& text) { colour = *parse_colour(text); }, description)
        ->check(CLI::Validator(
            [](std::string& text) { return parse_colour(text) ? "" : "not a colour RRGGBB"; },
            "RRGGBB"));
}

SplashArea inside(const SplashArea& area, std::uint32_t width, std::uint32_t height,
                  const char* option) {
    // Subtracting after the x and y tests cannot wrap, while adding could: in a 1920 wide image, x
    // 10 with width 4294967295 sums to 9 in 32 bits, yet exceeds the 1910 pixels left.
    if (area.x >= width || area.y >= height || area.width > width - area.x ||
        area.height > height - area.y)
        throw std::runtime_error(std::string(option) + " " + std::to_string(area.x) + "," +
                                 std::to_string(area.y) + "," + std::to_string(area.width) + "," +
                                 std::to_string(area.height) + " does not lie inside the " +
                                 std::to_string(width) + " x " + std::to_string(height) +
                                 " splash image");
    return area;
}

} // namespace

void add_splash_drawing_options(CLI::App* group, SplashDrawing& drawing, CLI::Option* no_splash) {
    auto* progress =
        group->add_flag("--splash-progress", drawing.progress,
                        "While a start writes files, draw a bar over the splash image that "
                        "fills as the work is done");
    auto* progress_area =
        add_area(group, "--splash-progress-area", drawing.progress_area,
                 "The bar's place in the splash image's pixels (default: " +
                     std::to_string(default_bar_height) + " pixels along the bottom edge)");
    auto* progress_colour = add_colour(group, "--splash-progress-color", drawing.progress_colour,
                                       "The bar's colour (default: F4BE4F)");
    auto* text_area = add_area(group, "--splash-text-area", drawing.text_area,
                               "Where the line of text that the application writes into the "
                               "splash feedback file is drawn, in the splash image's pixels");
    auto* text_colour = add_colour(group, "--splash-text-color", drawing.text_colour,
                                   "The text's colour (default: D2E6F0)");
    // An area or colour alone switches nothing on, so it is refused without the option it belongs
    // to.
    progress_area->needs(progress);
    progress_colour->needs(progress);
    text_colour->needs(text_area);
    for (CLI::Option* option : {progress, progress_area, progress_colour, text_area, text_colour})
        option->excludes(no_splash);
}

void apply_splash_drawing(const SplashDrawing& drawing, std::uint32_t width, std::uint32_t height,
                          ImageContents& contents) {
    if (drawing.progress) {
        contents.options |= onefile::format::option_splash_progress;
        // An image lower than the default bar gets a bar of its own height, which keeps height -
        // bar from wrapping: 1080 gives y 1076, and 2 gives a bar of 2 at y 0.
        const std::uint32_t bar = std::min(default_bar_height, height);
        contents.progress_area =
            inside(drawing.progress_area.value_or(SplashArea{0, height - bar, width, bar}), width,
                   height, "--splash-progress-area");
        contents.progress_colour = drawing.progress_colour;
    }
    if (drawing.text_area) {
        contents.options |= onefile::format::option_splash_text;
        contents.text_area = inside(*drawing.text_area, width, height, "--splash-text-area");
        contents.text_colour = drawing.text_colour;
    }
}

} // namespace tools
