#include "tools/compose/target_folder.h"

#include "tools/base/names.h"

#include <onefile/format.h>
#include <onefile/xxhash64.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t digest_piece = 1 << 20;
// Code points kept of a name, well below the 255 units a folder name may have.
constexpr std::size_t max_name_code_points = 100;

// Characters Windows refuses in a file name, and the braces that would start a keyword
// in the spec, become "_"; trailing dots and spaces, which Windows drops, go.
std::string folder_name(const std::string& text) {
    std::string out;
    std::size_t code_points = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80 && code_points++ == max_name_code_points)
            break;
        out += c < 0x20 || std::strchr("<>:\"/\\|?*{}", c) != nullptr ? '_' : static_cast<char>(c);
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    const auto first = out.find_first_not_of(' ');
    out = first == std::string::npos ? "" : out.substr(first);
    // A device name keeps its meaning whatever follows its first dot: the "_" goes before it.
    if (const auto units = utf8_to_utf16(out); units && is_reserved_device_name(*units))
        out.insert(std::min(out.find('.'), out.size()), 1, '_');
    return out;
}

} // namespace

std::uint64_t payload_digest(const fs::path& payload) {
    std::ifstream in(payload, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read payload " + payload.string());
    std::vector<unsigned char> piece(digest_piece);
    std::vector<unsigned char> digests;
    std::uint64_t length = 0;
    while (in) {
        in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        length += got;
        const std::uint64_t digest = onefile::xxh64(piece.data(), got, 0);
        for (int shift = 0; shift < 64; shift += 8)
            digests.push_back(static_cast<unsigned char>(digest >> shift));
    }
    if (in.bad())
        throw std::runtime_error("cannot read payload " + payload.string());
    return onefile::xxh64(digests.data(), digests.size(), length);
}

std::string auto_target_spec(const std::string& product_name, const fs::path& output,
                             const fs::path& payload) {
    std::string name = folder_name(product_name);
    if (name.empty())
        name = folder_name(output.stem().string());
    if (name.empty())
        name = "app";
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx",
                  static_cast<unsigned long long>(payload_digest(payload)));
    return "{CACHE_DIR}\\" + name + "\\" + std::string(digits, onefile::format::release_digits);
}

} // namespace tools
