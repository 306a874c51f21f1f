/*
 * Converts names strictly between UTF-8 and UTF-16, judges whether Windows could hold a path, and
 * finds names that would collide on disk. name_problem checks a path's length, then its
 * surrogates, then each component between backslashes. NameRegistry::add compares names by their
 * fold_case form and does not call name_problem, so a caller who wants both checks makes both
 * calls. The converters return nullopt for failure, while the checks return nullopt for success
 * and otherwise the text of a message.
 */
#include "tools/base/names.h"

#include <array>

#ifdef _WIN32
#include <windows.h>
#else
#include <clocale>
#include <cwctype>
#include <locale.h>
#endif

namespace tools {
namespace {

bool is_high_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decodes the code point at position, advancing it; nullopt for an unpaired surrogate.
std::optional<char32_t> next_code_point(std::u16string_view text, std::size_t& position) {
    // Needs position < text.size(). On failure position has moved past one unit only, so printable
    // turns D800 0041 into U+FFFD and then "A".
    char32_t unit = text[position++];
    if (is_low_surrogate(unit)) {
        return std::nullopt;
    }
    if (!is_high_surrogate(unit)) {
        return unit;
    }
    // The end is tested first, since a high surrogate may be the last unit and there is then
    // nothing to read.
    if (position == text.size() || !is_low_surrogate(text[position])) {
        return std::nullopt;
    }
    char32_t low = text[position++];
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
}

// Expects a code point up to 0x10FFFF that is no surrogate, and does not check it. U+00E9 becomes
// C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// Continuation bytes that follow a UTF-8 lead byte; -1 for a byte that cannot lead.
int continuation_count(unsigned char byte) {
    if (byte < 0x80) {
        return 0;
    }
    // C0 and C1 could only begin overlong forms of ASCII characters, so they cannot lead.
    if (byte >= 0xC2 && byte < 0xE0) {
        return 1;
    }
    if (byte >= 0xE0 && byte < 0xF0) {
        return 2;
    }
    // Lead bytes from F5 up would encode values above 0x10FFFF.
    return byte >= 0xF0 && byte < 0xF5 ? 3 : -1;
}

#ifdef _WIN32

// The system's own upper case, as its file systems compare names.
char16_t upper_case(char16_t unit) {
    wchar_t upper = unit;
    // The mapping works in place on one unit. Any result but 1 means that it failed, and the unit
    // then stays as it was.
    return ::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, &upper, 1, &upper, 1) == 1 ? upper
                                                                                        : unit;
}

#else

locale_t utf8_locale() {
    // Created at the first call and kept for the life of the process. Naming the locale keeps
    // folding independent of the locale the program runs in.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

char16_t upper_case(char16_t unit) {
    // Without that locale only the ASCII letters, which fold_unit handles itself, are folded.
    if (utf8_locale() == nullptr) {
        return unit;
    }
    wint_t upper = towupper_l(unit, utf8_locale());
    // An upper case that does not fit one unit is not used, so folding never changes a name's
    // length.
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

#endif

// Surrogates pass unchanged, so characters above U+FFFF are compared with their case.
char16_t fold_unit(char16_t unit) {
    if (unit < 0x80) {
        return unit >= 'a' && unit <= 'z' ? unit - 'a' + 'A' : unit;
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
        return unit;
    }
    return upper_case(unit);
}

} // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 has bytes (four bytes become two units), so this
    // one reservation is enough.
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        auto byte = static_cast<unsigned char>(text[position]);
        int extra = continuation_count(byte);
        // The lead byte counts as one of the bytes left: with two left and extra = 2 the sequence
        // is cut short. The loop below can therefore read without a bounds check.
        if (extra < 0 || text.size() - position <= static_cast<std::size_t>(extra)) {
            return std::nullopt;
        }
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
        // extra bytes. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
        char32_t point = extra == 0 ? byte : byte & (0x3F >> extra);
        for (int i = 1; i <= extra; ++i) {
            auto next = static_cast<unsigned char>(text[position + i]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            point = (point << 6) | (next & 0x3F);
        }
        // The least value that needs each length, indexed by extra. E0 80 AF decodes to 0x2F,
        // below 0x800, and is refused as overlong.
        static constexpr std::array<char32_t, 4> smallest = {0, 0x80, 0x800, 0x10000};
        // The upper bound is still needed after the lead byte check: F4 90 80 80 decodes to
        // 0x110000.
        if (point < smallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return std::nullopt;
        }
        if (point >= 0x10000) {
            // The reverse of next_code_point: 0x1F600 leaves 0xF600, which splits into D83D and
            // DE00.
            out += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(point);
        }
        position += extra + 1;
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    std::size_t position = 0;
    while (position < text.size()) {
        std::optional<char32_t> point = next_code_point(text, position);
        if (!point) {
            return std::nullopt;
        }
        append_utf8(out, *point);
    }
    return out;
}

std::string printable(std::u16string_view text) {
    std::string out;
    std::size_t position = 0;
    while (position < text.size()) {
        // A malformed unit still advances position, so the loop ends for every input.
        const char32_t point = next_code_point(text, position).value_or(U'\uFFFD');
        // A name from a payload can neither end a message's line nor steer a terminal.
        const bool control = point < 0x20 || (point >= 0x7F && point < 0xA0);
        append_utf8(out, control ? U'\uFFFD' : point);
    }
    return out;
}

bool is_reserved_device_name(std::u16string_view component) {
    // Windows opens the device whatever follows a dot or a colon, and ignores the spaces
    // that end the base name.
    std::u16string_view base = component.substr(0, component.find_first_of(u".:"));
    // "NUL .txt" has the base "NUL " and must be recognised as NUL.
    while (!base.empty() && base.back() == u' ') {
        base.remove_suffix(1);
    }
    std::u16string upper(base);
    for (char16_t& unit : upper) {
        unit = unit >= u'a' && unit <= u'z' ? unit - u'a' + u'A' : unit;
    }
    if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") {
        return true;
    }
    // The exact length makes upper[3] valid, and leaves "COM" and "COM10" as ordinary names.
    if (upper.size() != 4 || !(upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) {
        return false;
    }
    // The digits, and the superscript one, two and three.
    const char16_t number = upper[3];
    return (number >= u'0' && number <= u'9') || number == u'\u00B9' || number == u'\u00B2' ||
           number == u'\u00B3';
}

std::optional<std::string> component_problem(std::u16string_view component) {
    if (component.empty()) {
        return "empty path component";
    }
    if (component == u"." || component == u"..") {
        return "\".\" or \"..\" path component";
    }
    for (char16_t unit : component) {
        if (unit < 0x20) {
            return "control character in name";
        }
        // Refusing the colon also refuses drives such as "C:", and refusing "/" leaves the
        // backslash as the only separator.
        if (std::u16string_view(u"<>:\"/\\|?*").find(unit) != std::u16string_view::npos) {
            std::string shown(1, static_cast<char>(unit));
            return "character '" + shown + "' is not allowed in Windows file names";
        }
    }
    if (component.back() == u'.' || component.back() == u' ') {
        return "name ends with a dot or a space, which Windows drops";
    }
    if (is_reserved_device_name(component)) {
        return "reserved Windows device name";
    }
    return std::nullopt;
}

std::optional<std::string> name_problem(std::u16string_view name) {
    if (name.size() > max_name_units) {
        return "name is " + std::to_string(name.size()) + " UTF-16 units long, more than " +
               std::to_string(max_name_units);
    }
    // Only the success of the conversion matters here; the text is dropped.
    if (!utf16_to_utf8(name)) {
        return "name is not valid UTF-16";
    }
    // A leading, trailing or doubled backslash yields an empty component, as does an empty name,
    // and component_problem refuses it. For the last component end is npos, and substr cuts the
    // oversized count to what is left.
    std::size_t start = 0;
    while (true) {
        std::size_t end = name.find(u'\\', start);
        std::u16string_view component = name.substr(start, end - start);
        if (auto problem = component_problem(component)) {
            return *problem;
        }
        if (end == std::u16string_view::npos) {
            return std::nullopt;
        }
        start = end + 1;
    }
}

std::u16string fold_case(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& unit : folded) {
        unit = fold_unit(unit);
    }
    return folded;
}

std::optional<std::string> NameRegistry::add(std::u16string_view name) {
    // Both maps are keyed by the folded name and hold the spelling first seen, which the messages
    // show.
    std::u16string folded = fold_case(name);
    if (auto found = files.find(folded); found != files.end()) {
        return "same name as \"" + printable(found->second) + "\" when case is ignored";
    }
    if (auto found = folders.find(folded); found != folders.end()) {
        return "a folder \"" + printable(found->second) + "\" of that name holds other files";
    }
    // Visits each parent folder, outermost first: for "a\b\c" these are "a" and "a\b". Offsets
    // found in name fit folded too, because folding keeps the length.
    for (std::size_t end = name.find(u'\\'); end != std::u16string_view::npos;
         end = name.find(u'\\', end + 1)) {
        std::u16string prefix = folded.substr(0, end);
        std::u16string_view original = name.substr(0, end);
        if (auto found = files.find(prefix); found != files.end()) {
            return "its folder \"" + printable(original) + "\" has the name of the file \"" +
                   printable(found->second) + "\"";
        }
        // emplace leaves an existing entry alone, so found holds the earlier spelling. After
        // "Lib\x", "lib\y" is reported, while a second "Lib\y" passes.
        auto [found, added] = folders.emplace(prefix, original);
        if (!added && found->second != original) {
            return "its folder \"" + printable(original) + "\" and the folder \"" +
                   printable(found->second) + "\" differ only in case";
        }
    }
    // The name itself is recorded only after every check has passed, whereas folders entered
    // before a clash stay in the map.
    files.emplace(std::move(folded), name);
    return std::nullopt;
}

} // namespace tools
