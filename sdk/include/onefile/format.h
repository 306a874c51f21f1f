#pragma once
// What the bootstrap, the toolkit that builds it and the applications it starts must agree
// on, written down once: the payload container and its archive stream, the entry index,
// path specs and their keywords, and the environment variables and marker file through
// which a bootstrap and its application talk.
//
// Header-only, C++17, and free of allocation and of the standard library's containers, so
// that the bootstrap itself includes it as the toolkit, the tests and applications do.
#include "onefile/xxhash64.h"

#include <cstddef>
#include <cstdint>

namespace onefile::format {

// ---------------------------------------------------------------- little-endian fields

inline uint64_t get_le(const unsigned char* bytes, unsigned count) {
    uint64_t value = 0;
    for (unsigned i = count; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

inline void put_le(unsigned char* out, uint64_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// Appends to any byte container with push_back (std::string, std::vector<unsigned char>).
template <class Bytes> void append_le(Bytes& out, uint64_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        out.push_back(static_cast<typename Bytes::value_type>(value >> (8 * i)));
    }
}

// ---------------------------------------------------------------- payload container
//
// "QZ", the mode byte "Y", one zstd frame whose content is the archive stream, two zero
// bytes, and a u64 trailer that holds its own offset (the container's length less 8).

inline constexpr unsigned char container_header[] = {'Q', 'Z', 'Y'};
inline constexpr size_t container_header_size = sizeof container_header;
inline constexpr size_t container_filler_size = 2;
inline constexpr size_t container_tail_size = container_filler_size + 8;
// The bootstrap decodes with zstd's default window limit (2^27 + 1 bytes) and never raises
// it, so a writer keeps its frames' windows within 2^27.
inline constexpr int frame_window_log = 27;

// ---------------------------------------------------------------- archive stream
//
// Entries one after another: the name in UTF-16LE units and a zero unit, the content size
// (u64), the entry checksum (u32), the content. An empty name ends the stream.

// The bootstrap's name buffer holds this many units and the terminating zero.
inline constexpr size_t max_name_units = 1023;
inline constexpr size_t name_buffer_units = max_name_units + 1;
inline constexpr unsigned size_field_bytes = 8;
inline constexpr unsigned checksum_field_bytes = 4;

// Whether a name climbs out of the folder it is unpacked into: a component of dots and
// spaces with at least two dots names a folder above, since Windows drops the dots and
// spaces that end a component. The bootstrap refuses such names as damage.
template <class Char> bool names_a_parent(const Char* name, size_t length) {
    for (size_t start = 0; start < length;) {
        size_t end = start;
        unsigned dots = 0;
        bool only_dots_and_spaces = true;
        for (; end < length && name[end] != '\\' && name[end] != '/'; ++end) {
            dots += name[end] == '.';
            only_dots_and_spaces = only_dots_and_spaces && (name[end] == '.' || name[end] == ' ');
        }
        if (only_dots_and_spaces && dots >= 2) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The stored form of a content's CRC-32. A file checksum that fails reports 0, so 0 is
// stored as 1 and a failure never passes for a match.
constexpr uint32_t entry_checksum(uint32_t crc) {
    return crc == 0 ? 1 : crc;
}

// ---------------------------------------------------------------- entry index
//
// Every entry's name, size, entry checksum and content digest in archive order, so that a
// start can tell which files are current without decompressing. Little-endian:
//   0  "QZIX", u32 version, u64 length of the payload it was made from, u64 entry count
//   24 entries: u16 name length n (1..1023), n UTF-16 units, u64 size, u32 entry checksum,
//      and from version 4 on the SHA-256 of the content (32 bytes)
//   end - 8: u64 binding (index_binding below)
// Version 3, without digests, is what images built before digests carry; starts still read it.

inline constexpr unsigned char index_magic[] = {'Q', 'Z', 'I', 'X'};
inline constexpr uint32_t index_version_without_digests = 3;
inline constexpr uint32_t index_version = 4;
inline constexpr size_t index_header_size = 24;
inline constexpr size_t index_binding_size = 8;
inline constexpr size_t digest_bytes = 32;
// An entry's fields besides its name's units: the length, the size, the checksum and, in an
// index of the version, the digest; 0 for a version that starts do not read.
constexpr size_t index_entry_fixed_size(uint32_t version) {
    constexpr size_t common = 2 + size_field_bytes + checksum_field_bytes;
    return version == index_version                   ? common + digest_bytes
           : version == index_version_without_digests ? common
                                                      : 0;
}

// How much of each end of the payload the binding covers.
inline constexpr uint64_t index_bound_ends = 4096;

// Binds an index to its payload without reading the payload through: XXH64 of the index's
// fields (every byte before the binding, the payload's length among them), then of the
// payload's first and last index_bound_ends bytes (all of a shorter payload). A writer
// ends the frame with zstd's content checksum, a digest of the whole archive stream, which
// the last bytes hold. An index whose binding does not match the payload it sits beside is
// not used.
inline uint64_t index_binding(const void* payload, uint64_t payload_length, const void* fields,
                              uint64_t fields_length) {
    const auto* bytes = static_cast<const unsigned char*>(payload);
    const uint64_t end_length =
        payload_length < index_bound_ends ? payload_length : index_bound_ends;
    const uint64_t head = xxh64(bytes, end_length, xxh64(fields, fields_length, 0));
    return xxh64(bytes + payload_length - end_length, end_length, head);
}

// ---------------------------------------------------------------- paths and path specs
//
// A path spec is a path in which {KEYWORD} tokens stand for values known only when the
// bootstrap runs. There is no escape: "{" always starts a token, and a "}" outside one
// makes the spec unusable.

// Path buffers of the bootstrap, in UTF-16 units with the terminator.
inline constexpr size_t path_capacity = 4096;
// The folder every application built without a target spec of its own unpacks into.
inline constexpr char default_target_spec[] = "{CACHE_DIR}\\Farrowdin\\client-1.10.140";

enum class Keyword {
    temp,
    program,
    program_base,
    program_dir,
    pid,
    home,
    cache_dir,
    random,
    time_us,
    time
};
inline constexpr const char* keyword_names[] = {"TEMP",    "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR",
                                                "PID",     "HOME",    "CACHE_DIR",    "RANDOM",
                                                "TIME_US", "TIME"};
inline constexpr size_t keyword_count = sizeof keyword_names / sizeof keyword_names[0];

// The keyword that text names, ignoring the case of ASCII letters only, as the bootstrap's
// runtime compares without a locale. False for any other text, the empty one included.
template <class Char> bool find_keyword(const Char* text, size_t length, Keyword& keyword) {
    for (size_t k = 0; k < keyword_count; ++k) {
        const char* name = keyword_names[k];
        size_t i = 0;
        for (; i < length && name[i] != '\0'; ++i) {
            auto unit = static_cast<uint32_t>(text[i]);
            if (unit >= 'a' && unit <= 'z') {
                unit -= 'a' - 'A';
            }
            if (unit != static_cast<unsigned char>(name[i])) {
                break;
            }
        }
        if (i == length && name[i] == '\0') {
            keyword = static_cast<Keyword>(k);
            return true;
        }
    }
    return false;
}

enum class SpecFault {
    none,
    stray_brace,     // a "}" outside a token
    unknown_keyword, // a token that names none of the keywords
    refused,         // a callback said no: a literal that does not fit, a value not at hand
};

struct SpecScan {
    SpecFault fault;
    size_t stopped_at; // the unit at which the walk stopped; the spec's length when it did not
};

// Walks a spec as the bootstrap expands it: literal(unit) for each unit outside a token,
// keyword(Keyword) for each complete token; each returns false to stop the walk. A "{"
// drops a token begun before it ({AB{TEMP} names TEMP), and a token left open at the end
// is dropped (abc{TEMP is abc). The bootstrap refuses a spec exactly when this walk stops.
template <class Char, class Literal, class OnKeyword>
SpecScan scan_path_spec(const Char* spec, Literal&& literal, OnKeyword&& keyword) {
    const Char* token = nullptr; // first unit of the open token's name
    const Char* p = spec;
    auto stop = [&](SpecFault fault) { return SpecScan{fault, static_cast<size_t>(p - spec)}; };
    for (; *p != 0; ++p) {
        if (*p == '{') {
            token = p + 1;
        } else if (*p == '}') {
            if (token == nullptr) {
                return stop(SpecFault::stray_brace);
            }
            Keyword found;
            if (!find_keyword(token, static_cast<size_t>(p - token), found)) {
                return stop(SpecFault::unknown_keyword);
            }
            token = nullptr;
            if (!keyword(found)) {
                return stop(SpecFault::refused);
            }
        } else if (token == nullptr && !literal(*p)) {
            return stop(SpecFault::refused);
        }
    }
    return stop(SpecFault::none);
}

// ---------------------------------------------------------------- release folders
//
// --target-spec auto gives each release of a product the folder <product>\<digest>: the
// first release_digits lowercase hex digits of a digest of its payload. An image built to
// keep only some releases renames an older release's folder to
// <digest>.removing-<hex>-<hex> before it deletes the tree, so that a folder left
// half-deleted is known by its name to the starts that come later.

inline constexpr size_t release_digits = 12;
inline constexpr char removed_release_infix[] = ".removing-";

template <class Char> bool is_lower_hex(Char unit) {
    return (unit >= '0' && unit <= '9') || (unit >= 'a' && unit <= 'f');
}

template <class Char> bool starts_with_release_digits(const Char* name) {
    for (size_t i = 0; i < release_digits; ++i) {
        if (!is_lower_hex(name[i])) {
            return false;
        }
    }
    return true;
}

// Exactly release_digits lowercase hex digits.
template <class Char> bool is_release_name(const Char* name) {
    return starts_with_release_digits(name) && name[release_digits] == 0;
}

// A release name, the infix, and two runs of hex digits with a "-" between them.
template <class Char> bool is_removed_release_name(const Char* name) {
    if (!starts_with_release_digits(name)) {
        return false;
    }
    const Char* p = name + release_digits;
    for (const char* infix = removed_release_infix; *infix != 0; ++infix, ++p) {
        if (*p != *infix) {
            return false;
        }
    }
    auto hex_run = [&p] {
        const Char* start = p;
        while (is_lower_hex(*p)) {
            ++p;
        }
        return p != start;
    };
    return hex_run() && *p++ == '-' && hex_run() && *p == 0;
}

// ---------------------------------------------------------------- bootstrap and application
//
// The bootstrap removes the three memo variables at its start and sets the parent
// variable to its own process id; the child inherits all of them.

inline constexpr char parent_variable[] = "MORLIX_ONEFILE_PARENT";
inline constexpr char start_time_variable[] = "MORLIX_ONEFILE_START";
inline constexpr char time_us_variable[] = "MORLIX_ONEFILE_TIME_US";
inline constexpr char random_variable[] = "MORLIX_ONEFILE_RANDOM";
inline constexpr char directory_variable[] = "MORLIX_ONEFILE_DIRECTORY";
inline constexpr char original_argv0_variable[] = "MORLIX_ORIGINAL_ARGV0";
// "0" or "off" (any case) switches the splash window off.
inline constexpr char splash_variable[] = "MORLIX_SPLASH_SCREEN";
// The empty marker file that the bootstrap creates and the application deletes to take
// the splash window down. {PID} is the parent variable's value.
inline constexpr char splash_feedback_spec[] = "{TEMP}\\onefile_{PID}_splash_feedback.tmp";

// An ASCII literal as a terminated array of wider units, made at compile time:
//   static constexpr auto name = widen<wchar_t>(parent_variable);  ...  name.units
template <class Char, size_t N> struct Units { Char units[N]; };

template <class Char, size_t N> constexpr Units<Char, N> widen(const char (&ascii)[N]) {
    Units<Char, N> out{};
    for (size_t i = 0; i < N; ++i) {
        out.units[i] = static_cast<Char>(ascii[i]);
    }
    return out;
}

} // namespace onefile::format
