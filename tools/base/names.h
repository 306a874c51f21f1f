#pragma once
// Archive entry names: UTF-16 paths with "\" separators, relative to the folder the
// bootstrap unpacks into, under the rules that let Windows create every one of them.
#include <cstddef>
#include <onefile/format.h>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tools {

using onefile::format::max_name_units;

// Strict conversions; nullopt for malformed input (overlong forms, unpaired surrogates).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// For messages and listings: malformed units and control characters become U+FFFD.
std::string printable(std::u16string_view text);

// Whether Windows takes this path component for a device: CON, PRN, AUX, NUL, COM and LPT
// followed by a digit 0 to 9 or a superscript one, two or three (U+00B9, U+00B2, U+00B3),
// in any ASCII case and with any extension.
bool is_reserved_device_name(std::u16string_view component);
// Why Windows could not hold this single path component, or nullopt when it can.
std::optional<std::string> component_problem(std::u16string_view component);
// Why a bootstrap could not unpack an entry of this name below its target folder (too
// long, absolute, a drive, ".." or empty components, characters Windows refuses), or
// nullopt when it can.
std::optional<std::string> name_problem(std::u16string_view name);

// The name as NTFS compares it: every UTF-16 unit mapped to its simple upper case.
std::u16string fold_case(std::u16string_view name);

// Collects names and reports those that Windows would take for one another: equal names
// ignoring case, and a file whose name is also a folder of another file.
class NameRegistry {
  public:
    // Describes the clash with an earlier name, or nullopt when the name is free.
    std::optional<std::string> add(std::u16string_view name);

  private:
    std::unordered_map<std::u16string, std::u16string> files;
    std::unordered_map<std::u16string, std::u16string> folders;
};

} // namespace tools
