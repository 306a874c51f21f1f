#pragma once
// Icon images as an executable carries them: one 8-bit RGBA PNG per size. What people have
// is converted to that: PNG files of any colour type and bit depth, and .ico files, whose
// images are PNG files or device-independent bitmaps.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

struct IconImage {
    // PNG bytes, 8-bit RGBA.
    std::string png;
    // Width and height, which are equal.
    std::uint32_t size = 0;
};

// The largest icon Windows shows, in pixels a side.
inline constexpr std::uint32_t max_icon_size = 256;

// The icons in a PNG or .ico file: one for a PNG file, the largest of each size for an .ico
// file (more colours first). A PNG file that is 8-bit RGBA already is kept byte for byte.
// Throws std::runtime_error with the reason alone ("is not a PNG or .ico file", "is 32 x 16
// pixels; ...") for the caller to put after the file's name.
std::vector<IconImage> read_icon_file(std::string_view data);

} // namespace tools
