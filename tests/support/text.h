#pragma once
// Text helpers shared by the Windows-side test programs and the host harness: UTF-8 and
// UTF-16 conversion that keeps unpaired surrogates (as WTF-8), the key=value line files
// through which the harness, the test driver and the probe talk, and Windows command-line
// quoting. Header-only so that both builds compile the same code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Code points U+D800..U+DFFF that are not part of a pair come out as three-byte sequences
// (WTF-8), so every UTF-16 string survives the round trip.
template <class Char16> std::string utf8_from_utf16(std::basic_string_view<Char16> text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Accepts WTF-8 (encoded surrogates become single units); a byte that starts no valid
// sequence becomes U+FFFD.
template <class Char16> std::basic_string<Char16> utf16_from_utf8(std::string_view text) {
    std::basic_string<Char16> out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        uint32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        bool valid = (lead < 0x80 || lead >= 0xC2) && lead < 0xF5 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || c < smallest[length] || c > 0x10FFFF) {
            out += static_cast<Char16>(0xFFFD);
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out += static_cast<Char16>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<Char16>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<Char16>(c);
        }
        i += length;
    }
    return out;
}

inline std::string hex_encode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::optional<std::string> hex_decode(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// Line files: one "key=value" per line, keys repeat where a list is meant. A value that
// holds control characters is written as "key_hex=" and the hex of its bytes instead, so
// any byte string fits on one line; readers see the plain key either way.
struct Field {
    std::string key;
    std::string value;
};

inline std::string format_field(std::string_view key, std::string_view value) {
    bool plain = true;
    for (unsigned char c : value)
        plain = plain && c >= 0x20 && c != 0x7F;
    std::string line(key);
    line += plain ? "=" : "_hex=";
    line += plain ? std::string(value) : hex_encode(value);
    line += '\n';
    return line;
}

inline std::optional<std::vector<Field>> parse_fields(std::string_view text) {
    std::vector<Field> fields;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0)
            return std::nullopt;
        Field field{std::string(line.substr(0, equals)), std::string(line.substr(equals + 1))};
        if (field.key.size() > 4 && field.key.ends_with("_hex")) {
            auto decoded = hex_decode(field.value);
            if (!decoded)
                return std::nullopt;
            field.key.resize(field.key.size() - 4);
            field.value = std::move(*decoded);
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

// Quotes one argument so that both CommandLineToArgvW and the C runtime's parser give it
// back unchanged; unlike the bootstrap's own quoting, an empty argument survives as "".
template <class String> String quote_argument(const String& argument) {
    using Char = typename String::value_type;
    const Char triggers[] = {' ', '\t', '\n', '\v', '"'};
    bool needs_quotes = argument.empty();
    for (Char c : triggers)
        needs_quotes = needs_quotes || argument.find(c) != String::npos;
    if (!needs_quotes)
        return argument;
    String out(1, Char('"'));
    size_t backslashes = 0;
    for (Char c : argument) {
        if (c == Char('\\')) {
            ++backslashes;
            continue;
        }
        const size_t count = c == Char('"') ? 2 * backslashes + 1 : backslashes;
        out.append(count, Char('\\'));
        out += c;
        backslashes = 0;
    }
    out.append(2 * backslashes, Char('\\'));
    out += Char('"');
    return out;
}

template <class String> String join_command_line(const std::vector<String>& arguments) {
    String line;
    for (const String& argument : arguments) {
        if (!line.empty())
            line += typename String::value_type(' ');
        line += quote_argument(argument);
    }
    return line;
}

} // namespace test_support
