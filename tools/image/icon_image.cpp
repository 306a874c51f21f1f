/*
 * Turns the bytes of a PNG or .ico file into square icon images, each stored as PNG. A PNG that is
 * already 8-bit RGBA without interlacing is passed on unchanged; other accepted images are decoded
 * to RGBA pixels and encoded again. An .ico file goes through the same steps image by image, and
 * then one image per size is kept. Sizes are checked before pixel buffers are allocated, and
 * unusable input ends in a std::runtime_error whose text is a phrase without a subject, such as
 * "is not a PNG or .ico file".
 */
#include "tools/image/icon_image.h"

#include <onefile/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <zlib.h>

namespace tools {
namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// The smallest bitmap header accepted. Longer ones are accepted too, as the fields used here lie
// within the first 40 bytes.
constexpr std::size_t bitmap_header_size = 40;

// Pixels row by row, four bytes each: red, green, blue, alpha.
struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Being noreturn, it can end a branch or a function that would otherwise have to return a value.
[[noreturn]] void fail(const std::string& reason) {
    throw std::runtime_error(reason);
}

// Does no bounds check of its own: the caller must know that four bytes follow at.
std::uint32_t be32(std::string_view data, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(data[at + i]);
    return value;
}

// Unchecked like be32, so callers compare against the data's size first.
std::uint64_t le(std::string_view data, std::size_t at, unsigned count) {
    return onefile::format::get_le(reinterpret_cast<const unsigned char*>(data.data()) + at, count);
}

std::string size_problem(std::uint32_t width, std::uint32_t height) {
    return "is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; icons must be square, at most " + std::to_string(max_icon_size);
}

// Besides enforcing the icon format, this bounds the buffer sizes that are later computed from
// dimensions found in the file.
void check_size(std::uint32_t width, std::uint32_t height) {
    if (width != height || width == 0 || width > max_icon_size)
        fail(size_problem(width, height));
}

// ---------------------------------------------------------------- PNG

struct PngChunks {
    std::uint32_t width = 0, height = 0;
    unsigned depth = 0, colour = 0, interlace = 0;
    // Views into the input, which must outlive this struct. The compressed data is a copy instead,
    // because it may be spread over several chunks.
    std::string_view palette, transparency;
    std::string compressed;
};

PngChunks read_chunks(std::string_view data) {
    PngChunks png;
    bool header = false;
    // A chunk takes 12 bytes besides its body: length, type and a trailing checksum, which is
    // passed over. A header chunk at 8 with a body of 13 bytes puts the next chunk at 33.
    for (std::size_t at = sizeof png_signature; at + 12 <= data.size();) {
        const std::uint32_t length = be32(data, at);
        // The loop condition guarantees at + 12 <= size, so this subtraction cannot wrap, whereas
        // adding the untrusted length to at might where size_t has 32 bits.
        if (length > data.size() - at - 12)
            fail("is a damaged PNG file (a chunk runs past its end)");
        const std::string_view type = data.substr(at + 4, 4), body = data.substr(at + 8, length);
        // A header of another length is ignored like an unknown chunk, and the file is then
        // refused after the loop.
        if (type == "IHDR" && length == 13) {
            png.width = be32(body, 0);
            png.height = be32(body, 4);
            png.depth = static_cast<unsigned char>(body[8]);
            png.colour = static_cast<unsigned char>(body[9]);
            png.interlace = static_cast<unsigned char>(body[12]);
            header = true;
        } else if (type == "PLTE") {
            png.palette = body;
        } else if (type == "tRNS") {
            png.transparency = body;
        } else if (type == "IDAT") {
            // The pieces form a single zlib stream and can only be inflated once joined in file
            // order.
            png.compressed.append(body);
        } else if (type == "IEND") {
            // Whatever follows the end chunk is ignored.
            break;
        }
        at += 12 + length;
    }
    if (!header)
        fail("is not a PNG file: its header gives no image size");
    return png;
}

// Samples per pixel for a PNG colour type. A palette image has one, the index; 0 marks a type that
// decode_png refuses.
unsigned channels_of(unsigned colour) {
    switch (colour) {
    case 0:
    case 3:
        return 1;
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 0;
    }
}

// Predicts from the left (a), upper (b) and upper-left (c) bytes by picking the one nearest to a +
// b - c. For 10, 20 and 12 that is 18, so b is chosen. Ties go to a, then b; the order must match
// the encoder's or the pixels come out wrong.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filtered rows inflated and unfiltered, each row_bytes long.
std::vector<std::uint8_t> unfiltered_rows(const PngChunks& png, std::size_t row_bytes,
                                          std::size_t pixel_bytes) {
    // Each row is preceded by one byte naming its filter.
    std::vector<std::uint8_t> raw((row_bytes + 1) * png.height);
    uLongf length = static_cast<uLongf>(raw.size());
    const int status =
        uncompress(raw.data(), &length, reinterpret_cast<const Bytef*>(png.compressed.data()),
                   static_cast<uLong>(png.compressed.size()));
    // Z_BUF_ERROR is let through for a stream that holds more than the image needs: the buffer is
    // then full, and the length test still catches streams that are too short.
    if ((status != Z_OK && status != Z_BUF_ERROR) || length != raw.size())
        fail("is a damaged PNG file (its image data does not inflate to its size)");
    std::vector<std::uint8_t> rows(row_bytes * png.height);
    for (std::uint32_t y = 0; y < png.height; ++y) {
        const std::uint8_t filter = raw[y * (row_bytes + 1)];
        const std::uint8_t* in = &raw[y * (row_bytes + 1) + 1];
        std::uint8_t* out = &rows[y * row_bytes];
        // Points at the row already restored in rows, not at the filtered input. The predictions
        // need finished bytes, so rows must be processed top to bottom and left to right.
        const std::uint8_t* up = y == 0 ? nullptr : out - row_bytes;
        for (std::size_t x = 0; x < row_bytes; ++x) {
            // Neighbours outside the image count as 0. "Left" means the same byte of the previous
            // pixel, hence the distance of pixel_bytes.
            const int a = x >= pixel_bytes ? out[x - pixel_bytes] : 0;
            const int b = up ? up[x] : 0;
            const int c = up && x >= pixel_bytes ? up[x - pixel_bytes] : 0;
            int predicted = 0;
            switch (filter) {
            case 0:
                break;
            case 1:
                predicted = a;
                break;
            case 2:
                predicted = b;
                break;
            case 3:
                // Summed as int, so that 200 and 100 average to 150 rather than wrapping at 256.
                predicted = (a + b) / 2;
                break;
            case 4:
                predicted = paeth(a, b, c);
                break;
            default:
                fail("is a damaged PNG file (unknown row filter " + std::to_string(filter) + ")");
            }
            // The sum is meant to wrap modulo 256: 250 plus a prediction of 10 gives 4.
            out[x] = static_cast<std::uint8_t>(in[x] + predicted);
        }
    }
    return rows;
}

// Refuses whatever the pixel loop cannot handle before any row is inflated, so the loop can rely
// on a known colour type, a fitting depth and a palette where one is needed.
Rgba decode_png(std::string_view data) {
    const PngChunks png = read_chunks(data);
    check_size(png.width, png.height);
    const unsigned channels = channels_of(png.colour);
    const unsigned depth = png.depth;
    // Depths below 8 exist only for grey and palette images, and a palette index never has 16
    // bits.
    const bool depth_fits =
        depth == 8 || (depth == 16 && png.colour != 3) ||
        ((png.colour == 0 || png.colour == 3) && (depth == 1 || depth == 2 || depth == 4));
    if (channels == 0 || !depth_fits)
        fail("is a PNG file of colour type " + std::to_string(png.colour) + " and depth " +
             std::to_string(depth) + ", which no PNG reader takes");
    if (png.interlace != 0)
        fail("is an interlaced PNG file; save it without interlacing");
    if (png.colour == 3 && png.palette.empty())
        fail("is a damaged PNG file (a palette image without a palette)");
    const std::size_t bits = std::size_t(channels) * depth;
    // Rows start on a byte boundary: 10 pixels of 1 bit take 2 bytes.
    const std::size_t row_bytes = (bits * png.width + 7) / 8;
    // Pixels shorter than a byte are filtered against the previous byte, so the distance is at
    // least 1.
    const std::vector<std::uint8_t> rows =
        unfiltered_rows(png, row_bytes, std::max<std::size_t>(1, bits / 8));

    // Sample c of pixel x in a row, scaled to 8 bits; the raw value for palette indices.
    const auto sample = [&](const std::uint8_t* row, std::uint32_t x, unsigned c, bool scale) {
        // The high byte of a 16-bit sample comes first and is its 8-bit value.
        if (depth == 16)
            return unsigned(row[(x * channels + c) * 2]);
        if (depth == 8)
            return unsigned(row[x * channels + c]);
        // Packed pixels start at the highest bits. At depth 2, pixel 5 begins at bit 10, so it is
        // in byte 1 and is shifted right by 4. These depths have a single channel, so c plays no
        // part.
        const std::size_t bit = std::size_t(x) * depth;
        const unsigned value = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
        // Stretches the range to 0 to 255: at depth 2, the value 2 becomes 170.
        return scale ? value * 255 / ((1u << depth) - 1) : value;
    };
    // The 16-bit (or shorter) sample as stored, for comparison with a tRNS key.
    const auto stored = [&](const std::uint8_t* row, std::uint32_t x, unsigned c) {
        if (depth == 16)
            return unsigned(row[(x * channels + c) * 2]) << 8 | row[(x * channels + c) * 2 + 1];
        return sample(row, x, c, false);
    };
    // The transparent colour's sample c, big-endian; one that no sample equals without one.
    const auto key = [&](unsigned c) -> unsigned {
        // 0x10000 is above the largest 16-bit sample, so the comparison with it always fails.
        if (png.transparency.size() < 2 * (c + 1))
            return 0x10000;
        return static_cast<unsigned>(static_cast<unsigned char>(png.transparency[2 * c])) << 8 |
               static_cast<unsigned char>(png.transparency[2 * c + 1]);
    };
    Rgba image{png.width, png.height, std::vector<std::uint8_t>(4 * png.width * png.height)};
    for (std::uint32_t y = 0; y < png.height; ++y) {
        const std::uint8_t* row = &rows[y * row_bytes];
        for (std::uint32_t x = 0; x < png.width; ++x) {
            std::uint8_t* out = &image.pixels[4 * (std::size_t(y) * png.width + x)];
            unsigned r = 0, g = 0, b = 0, a = 255;
            switch (png.colour) {
            case 0:
                r = g = b = sample(row, x, 0, true);
                // The key is compared with the stored value, not the scaled one: two 16-bit greys
                // may share a high byte while only one of them is transparent.
                a = stored(row, x, 0) == key(0) ? 0 : 255;
                break;
            case 2:
                r = sample(row, x, 0, true);
                g = sample(row, x, 1, true);
                b = sample(row, x, 2, true);
                a = stored(row, x, 0) == key(0) && stored(row, x, 1) == key(1) &&
                            stored(row, x, 2) == key(2)
                        ? 0
                        : 255;
                break;
            case 3: {
                const unsigned index = sample(row, x, 0, false);
                // A palette may be shorter than the depth allows, so only an index that is really
                // used and lies beyond it is an error.
                if (3 * index + 3 > png.palette.size())
                    fail("is a damaged PNG file (a pixel names no colour of its palette)");
                r = static_cast<unsigned char>(png.palette[3 * index]);
                g = static_cast<unsigned char>(png.palette[3 * index + 1]);
                b = static_cast<unsigned char>(png.palette[3 * index + 2]);
                // For palette images the transparency chunk is a list of alpha values by index. It
                // may be shorter than the palette, and the remaining colours stay opaque.
                if (index < png.transparency.size())
                    a = static_cast<unsigned char>(png.transparency[index]);
                break;
            }
            case 4:
                r = g = b = sample(row, x, 0, true);
                a = sample(row, x, 1, true);
                break;
            default:
                // Only colour type 6 gets here, since channels_of returned 0 for the unknown ones.
                r = sample(row, x, 0, true);
                g = sample(row, x, 1, true);
                b = sample(row, x, 2, true);
                a = sample(row, x, 3, true);
            }
            out[0] = static_cast<std::uint8_t>(r);
            out[1] = static_cast<std::uint8_t>(g);
            out[2] = static_cast<std::uint8_t>(b);
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    return image;
}

// The length counts the body alone, but the checksum covers type and body together, which is why
// they are joined first. Both numbers are written big-endian.
void put_chunk(std::string& out, const char* type, const std::string& body) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(body.size() >> shift & 0xFF);
    const std::string typed = type + body;
    out += typed;
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(crc >> shift & 0xFF);
}

// 8-bit RGBA, every row unfiltered, at zlib's best compression: the same bytes for the same
// pixels with the same zlib.
std::string encode_png(const Rgba& image) {
    std::string raw;
    const std::size_t row_bytes = 4 * std::size_t(image.width);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // The filter byte of the row: 0, no prediction.
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(&image.pixels[y * row_bytes]), row_bytes);
    }
    // An upper limit for the buffer; compress2 replaces it with the length really used, to which
    // the string is then cut.
    uLongf length = compressBound(static_cast<uLong>(raw.size()));
    std::string compressed(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &length,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        fail("could not be compressed again");
    compressed.resize(length);
    std::string header;
    for (std::uint32_t value : {image.width, image.height})
        for (int shift = 24; shift >= 0; shift -= 8)
            header += static_cast<char>(value >> shift & 0xFF);
    // Depth 8, colour type 6, and zeros for compression, filtering and interlacing. The explicit
    // length is needed because the zeros would otherwise end the string.
    header += std::string("\x08\x06\x00\x00\x00", 5);
    std::string out(reinterpret_cast<const char*>(png_signature), sizeof png_signature);
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", compressed);
    put_chunk(out, "IEND", "");
    return out;
}

bool is_png(std::string_view data) {
    return data.size() >= sizeof png_signature &&
           std::memcmp(data.data(), png_signature, sizeof png_signature) == 0;
}

// An image already in the target form is kept byte for byte, without inflating its image data. Any
// other is decoded and encoded again.
IconImage icon_from_png(std::string_view data) {
    const PngChunks png = read_chunks(data);
    check_size(png.width, png.height);
    if (png.depth == 8 && png.colour == 6 && png.interlace == 0)
        return {std::string(data), png.width};
    return {encode_png(decode_png(data)), png.width};
}

// ---------------------------------------------------------------- .ico

// A device-independent bitmap of an .ico file: the colour rows, then a 1-bit mask whose set
// bits are transparent, both bottom-up with rows padded to four bytes.
Rgba decode_bitmap(std::string_view data) {
    // le does not check bounds, so the fixed part of the header must be present before its fields
    // are read.
    if (data.size() < bitmap_header_size || le(data, 0, 4) < bitmap_header_size)
        fail("is a damaged .ico file (an image is neither PNG nor bitmap)");
    const std::size_t header = le(data, 0, 4);
    const auto width = static_cast<std::int32_t>(le(data, 4, 4));
    // The stored height counts the colour rows and the mask rows together, so a 32-pixel icon says
    // 64.
    const auto height = static_cast<std::int32_t>(le(data, 8, 4)) / 2;
    const unsigned bits = static_cast<unsigned>(le(data, 14, 2));
    const auto compression = le(data, 16, 4);
    if (width <= 0 || height <= 0)
        fail("is a damaged .ico file (a bitmap without a size)");
    check_size(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    if (compression != 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32))
        fail("holds a bitmap of " + std::to_string(bits) +
             " bits a pixel or compressed, which icons do not use; save it as PNG");
    std::size_t colours = bits <= 8 ? le(data, 32, 4) : 0;
    // A count of zero means the full palette, 16 colours at 4 bits. Counts larger than the depth
    // can address are cut to the same number.
    if (bits <= 8 && (colours == 0 || colours > (1u << bits)))
        colours = 1u << bits;
    const std::size_t palette = header, pixels = palette + 4 * colours;
    // At 24 bits, 17 pixels take 51 bytes and are padded to 52; their mask row takes 4.
    const std::size_t row_bytes = (std::size_t(width) * bits + 31) / 32 * 4;
    const std::size_t mask_row = (std::size_t(width) + 31) / 32 * 4;
    const std::size_t mask = pixels + row_bytes * height;
    // This one check covers the pixel and mask reads below, which do none themselves. The mask
    // must be present even in a 32-bit bitmap.
    if (mask + mask_row * height > data.size())
        fail("is a damaged .ico file (a bitmap runs past its end)");
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(data[at]); };
    Rgba image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
               std::vector<std::uint8_t>(4 * std::size_t(width) * height)};
    bool any_alpha = false;
    for (std::int32_t y = 0; y < height; ++y) {
        // The last stored row is the top one, so y = 0 reads row height - 1.
        const std::size_t row = pixels + row_bytes * (height - 1 - y);
        const std::size_t mask_at = mask + mask_row * (height - 1 - y);
        for (std::int32_t x = 0; x < width; ++x) {
            std::uint8_t* out = &image.pixels[4 * (std::size_t(y) * width + x)];
            std::size_t at = 0;
            if (bits >= 24) {
                at = row + std::size_t(x) * bits / 8;
            } else {
                const std::size_t bit = std::size_t(x) * bits;
                const unsigned index =
                    (byte(row + bit / 8) >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // An index beyond a short palette takes the last colour instead of failing.
                at = palette + 4 * std::min<std::size_t>(index, colours - 1);
            }
            // Colours are stored as blue, green, red, in the palette as well as in the pixels.
            out[0] = byte(at + 2);
            out[1] = byte(at + 1);
            out[2] = byte(at);
            const bool masked = byte(mask_at + x / 8) >> (7 - x % 8) & 1;
            // A 32-bit pixel brings its own alpha; for the other depths the mask decides between
            // opaque and transparent.
            out[3] = bits == 32 ? byte(at + 3) : masked ? 0 : 255;
            any_alpha = any_alpha || (bits == 32 && out[3] != 0);
        }
    }
    // A 32-bit bitmap whose alpha is all zero is an old one that relies on its mask.
    if (bits == 32 && !any_alpha) {
        // This has to wait for a second pass, as a single pixel with alpha anywhere means that the
        // alpha values count.
        for (std::int32_t y = 0; y < height; ++y)
            for (std::int32_t x = 0; x < width; ++x) {
                const std::size_t mask_at = mask + mask_row * (height - 1 - y);
                image.pixels[4 * (std::size_t(y) * width + x) + 3] =
                    (byte(mask_at + x / 8) >> (7 - x % 8) & 1) ? 0 : 255;
            }
    }
    return image;
}

// Expects the caller to have checked the 6-byte file header. The directory has 16 bytes per image,
// of which only length and offset are used; size and depth are taken from the image itself.
std::vector<IconImage> read_ico(std::string_view data) {
    const std::size_t count = le(data, 4, 2);
    if (count == 0 || data.size() < 6 + 16 * count)
        fail("is a damaged .ico file (its directory runs past its end)");
    // Per size, the image of the most bits a pixel; PNG images count as 32.
    std::map<std::uint32_t, std::pair<unsigned, IconImage>> best;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        const std::size_t length = le(data, entry + 8, 4), offset = le(data, entry + 12, 4);
        // Testing the offset first keeps the subtraction from wrapping.
        if (offset > data.size() || length > data.size() - offset)
            fail("is a damaged .ico file (an image runs past its end)");
        const std::string_view image = data.substr(offset, length);
        IconImage icon;
        unsigned bits = 32;
        if (is_png(image)) {
            icon = icon_from_png(image);
        } else {
            const Rgba pixels = decode_bitmap(image);
            // decode_bitmap has already made sure that the header reaches this far.
            bits = static_cast<unsigned>(le(image, 14, 2));
            icon = {encode_png(pixels), pixels.width};
        }
        // The map creates an empty entry for a new size, recognised by its empty PNG. Among images
        // of equal depth the first stays: after a 32 x 32 image of 8 bits, one of 32 bits replaces
        // it, and another of 32 bits does not.
        auto& kept = best[icon.size];
        if (kept.second.png.empty() || bits > kept.first)
            kept = {bits, std::move(icon)};
    }
    std::vector<IconImage> icons;
    // The map is ordered by size, so the icons come out from smallest to largest.
    for (auto& [size, kept] : best)
        icons.push_back(std::move(kept.second));
    return icons;
}

} // namespace

std::vector<IconImage> read_icon_file(std::string_view data) {
    if (is_png(data))
        return {icon_from_png(data)};
    // An .ico file starts with a zero and the type 1, each in two bytes. The length test also
    // covers the image count that read_ico reads at offset 4.
    if (data.size() >= 6 && le(data, 0, 2) == 0 && le(data, 2, 2) == 1)
        return read_ico(data);
    fail("is not a PNG or .ico file");
}

} // namespace tools
