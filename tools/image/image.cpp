/*
 * Maps a file read-only and reads it as a 64-bit PE image: headers, sections, resources, import
 * names and the payload container. A caller keeps a MappedFile alive and passes its bytes on; the
 * spans returned here point into those bytes and own nothing. read_image_header comes first, since
 * the section, address and resource lookups work from the ImageHeader it fills. locate_payload and
 * imported_dlls call it themselves. File offsets and image addresses are separate number spaces,
 * and data_at and bytes_at_address turn the second into the first. Damage is mostly reported by
 * throwing, while something merely absent gives an empty result.
 */
#include "tools/image/image.h"

#include <onefile/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tools {
namespace {

constexpr std::uint32_t pe_signature = 0x00004550; // "PE\0\0"
constexpr std::uint32_t pe32_plus_magic = 0x20B;
constexpr std::size_t coff_header_size = 20;
// Counted from the start of the COFF header, which itself follows the 4-byte signature.
constexpr std::size_t coff_characteristics = 18;
// The fields of a PE32+ optional header before its data directories.
constexpr std::size_t optional_fixed_size = 112;
constexpr std::size_t directory_entry_size = 8;
constexpr std::size_t section_header_size = 40;
// locate_payload tries 0 to 15 bytes of padding, so a container followed by 16 or more zeros is
// not found.
constexpr std::size_t max_section_padding = 16;
constexpr std::size_t import_directory = 1;
constexpr std::size_t import_descriptor_size = 20;
constexpr std::uint32_t executable_image = 0x0002;
constexpr std::uint32_t dll_image = 0x2000;

[[noreturn]] void damaged(const std::string& what) {
    throw std::runtime_error("damaged executable: " + what);
}

// Whether count bytes from offset lie inside the bytes, for any two values.
bool holds(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t count) {
    // The offset is tested first so that the subtraction cannot wrap, and nothing is added that
    // could overflow. In 100 bytes, offset 96 with count 4 fits, count 5 does not, and offset 100
    // with count 0 does.
    return offset <= bytes.size() && count <= bytes.size() - offset;
}

// Reading header fields through this check lets the parsers follow offsets taken from the file
// without testing each one first. A field that does not fit throws instead of giving a partial
// value.
std::uint64_t get_le(std::span<const std::uint8_t> bytes, std::uint64_t offset, unsigned count) {
    if (!holds(bytes, offset, count)) {
        damaged("its headers run past the end of the file");
    }
    return onefile::format::get_le(bytes.data() + offset, count);
}

// The file data from an address of the loaded image to the end of the section holding it.
std::span<const std::uint8_t> data_at(std::span<const std::uint8_t> file, const ImageHeader& header,
                                      std::uint32_t address, const std::string& what) {
    // The range tested is the raw size, not the virtual size as in bytes_at_address. For a section
    // at address 0x3000 with raw offset 0x1200 and raw size 0x400, address 0x3010 gives the 0x3F0
    // bytes from file offset 0x1210.
    for (const ImageSection& section : header.sections) {
        // The lower bound has to be tested first: the unsigned subtraction would wrap for an
        // address below the section.
        if (address < section.virtual_address ||
            address - section.virtual_address >= section.raw_size) {
            continue;
        }
        if (!holds(file, section.raw_offset, section.raw_size)) {
            damaged("its " + section.name + " section runs past the end of the file");
        }
        const std::uint32_t skip = address - section.virtual_address;
        return file.subspan(section.raw_offset + skip, section.raw_size - skip);
    }
    damaged(what + " lies outside the file data of every section");
}

} // namespace

#ifdef _WIN32

// A constructor that throws gets no destructor call, so each failing path below closes the handles
// it has opened.
MappedFile::MappedFile(const std::filesystem::path& path) {
    std::error_code ignored;
    // CreateFileW refuses a directory opened with these flags with a general access error, so this
    // test gives the clearer message. If the test itself fails it yields false, and the open below
    // reports the reason.
    if (std::filesystem::is_directory(path, ignored)) {
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    // Write access is not shared, so the open fails while another process has the file open for
    // writing.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + path.string() + ": " +
                                 std::system_category().message(::GetLastError()));
    }
    LARGE_INTEGER length;
    // A pipe or device can be opened by name too, but has no fixed contents to map.
    if (!::GetFileSizeEx(file, &length) || ::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    size = static_cast<std::size_t>(length.QuadPart);
    // Windows cannot map an empty file. It stays at a null pointer and size 0, which bytes()
    // returns as an empty span.
    if (size > 0) {
        HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        void* view =
            mapping == nullptr ? nullptr : ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        // Taken before CloseHandle, which may replace the thread's last error. The value matters
        // only when view is null.
        DWORD error = ::GetLastError();
        if (mapping != nullptr) {
            ::CloseHandle(mapping);
        }
        if (view == nullptr) {
            ::CloseHandle(file);
            throw std::runtime_error("cannot map " + path.string() + ": " +
                                     std::system_category().message(error));
        }
        // The view keeps the mapping alive by itself, so both handles can be closed once it
        // exists.
        data = static_cast<const std::uint8_t*>(view);
    }
    ::CloseHandle(file);
}

MappedFile::~MappedFile() {
    if (data != nullptr) {
        ::UnmapViewOfFile(data);
    }
}

#else

// The POSIX counterpart keeps the same rules: regular files only, an empty file left unmapped, and
// the descriptor closed on every path out.
MappedFile::MappedFile(const std::filesystem::path& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    size = static_cast<std::size_t>(status.st_size);
    // mmap rejects a length of zero, so an empty file keeps its null pointer.
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (mapped == MAP_FAILED) {
            // Saved because close may change errno before the message is built.
            int error = errno;
            ::close(descriptor);
            throw std::runtime_error("cannot map " + path.string() + ": " + std::strerror(error));
        }
        // The mapping outlives the descriptor, which is closed right after.
        data = static_cast<const std::uint8_t*>(mapped);
    }
    ::close(descriptor);
}

MappedFile::~MappedFile() {
    // munmap needs the same length that was mapped, so size must not change after construction.
    if (data != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(data), size);
    }
}

#endif

// The size test guards the two reads, so empty and one-byte input give false.
bool is_executable(std::span<const std::uint8_t> file) {
    return file.size() >= 2 && file[0] == 'M' && file[1] == 'Z';
}

// Gives the reason as text where read_image_header would throw: each range is tested with holds
// before get_le reads it. It does not check for a 64-bit image or look at the sections.
std::optional<std::string> program_problem(std::span<const std::uint8_t> file) {
    if (!is_executable(file)) {
        return "no \"MZ\" header";
    }
    if (!holds(file, 0x3C, 4)) {
        return "the file ends inside its MZ header";
    }
    // The four bytes at 0x3C hold the file offset of the PE signature.
    const std::uint64_t pe_offset = get_le(file, 0x3C, 4);
    // The 24 bytes tested cover the signature and the COFF header, so the characteristics read
    // below, at bytes 22 and 23, are in range as well.
    if (!holds(file, pe_offset, 4 + coff_header_size) ||
        get_le(file, pe_offset, 4) != pe_signature) {
        return "no \"PE\" header where its MZ header points";
    }
    const std::uint64_t characteristics = get_le(file, pe_offset + 4 + coff_characteristics, 2);
    if ((characteristics & executable_image) == 0) {
        return "not marked as an executable image";
    }
    // A DLL carries the executable mark too, so it passes the test above and needs its own.
    // Characteristics of 0x2022, for example, have both bits set.
    if ((characteristics & dll_image) != 0) {
        return "a DLL";
    }
    return std::nullopt;
}

// The "MZ" bytes are not tested here; callers that need that use is_executable first. A file too
// short for any header field throws from get_le.
ImageHeader read_image_header(std::span<const std::uint8_t> file) {
    const std::uint64_t pe_offset = get_le(file, 0x3C, 4);
    if (get_le(file, pe_offset, 4) != pe_signature) {
        throw std::runtime_error("not a PE image: no \"PE\" signature");
    }
    const std::size_t coff = pe_offset + 4;
    const std::size_t section_count = get_le(file, coff + 2, 2);
    const std::size_t optional_size = get_le(file, coff + 16, 2);
    const std::size_t optional = coff + coff_header_size;
    // A 32-bit image has another magic number and a different field layout, so the offsets used
    // below would read the wrong fields.
    if (get_le(file, optional, 2) != pe32_plus_magic) {
        throw std::runtime_error("not a 64-bit PE image");
    }
    // This also keeps the subtraction in the directory count check below from wrapping.
    if (optional_size < optional_fixed_size) {
        damaged("its optional header is too short for a 64-bit image");
    }
    ImageHeader header;
    header.coff = coff;
    header.optional = optional;
    // The table follows the optional header at its declared size, which may be larger than the
    // fields read here.
    header.section_table = optional + optional_size;
    header.section_alignment = static_cast<std::uint32_t>(get_le(file, optional + 32, 4));
    header.file_alignment = static_cast<std::uint32_t>(get_le(file, optional + 36, 4));
    header.size_of_headers = static_cast<std::uint32_t>(get_le(file, optional + 60, 4));
    header.subsystem = static_cast<std::uint16_t>(get_le(file, optional + 68, 2));
    header.directory_count = static_cast<std::uint32_t>(get_le(file, optional + 108, 4));
    header.directories = optional + optional_fixed_size;
    // Dividing the room avoids multiplying an unchecked 32-bit count. An optional header of 240
    // bytes leaves 128 after the fixed fields, enough for 16 directories.
    if (header.directory_count > (optional_size - optional_fixed_size) / directory_entry_size) {
        damaged("its data directories run past its optional header");
    }
    // The name below is read straight from the file data, not through get_le, so the whole table
    // must be known to fit first.
    if (!holds(file, header.section_table, section_count * section_header_size)) {
        damaged("its section table runs past the end of the file");
    }
    for (std::size_t i = 0; i < section_count; ++i) {
        const std::size_t entry = header.section_table + i * section_header_size;
        const char* name = reinterpret_cast<const char*>(file.data() + entry);
        ImageSection section;
        // A name of exactly 8 characters, such as ".payload", has no terminating zero in the
        // header, so the length is capped at 8.
        section.name.assign(name, strnlen(name, 8));
        section.virtual_size = static_cast<std::uint32_t>(get_le(file, entry + 8, 4));
        section.virtual_address = static_cast<std::uint32_t>(get_le(file, entry + 12, 4));
        section.raw_size = static_cast<std::uint32_t>(get_le(file, entry + 16, 4));
        // The raw range is only recorded here. The functions that use it (data_at, section_bytes
        // and bytes_at_address) compare it with the file size.
        section.raw_offset = static_cast<std::uint32_t>(get_le(file, entry + 20, 4));
        section.characteristics = static_cast<std::uint32_t>(get_le(file, entry + 36, 4));
        header.sections.push_back(section);
    }
    return header;
}

// Names are compared exactly, and the first of several equal names wins. The pointer lasts only
// until the header's section list changes.
const ImageSection* find_section(const ImageHeader& header, std::string_view name) {
    for (const ImageSection& section : header.sections) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

std::span<const std::uint8_t> section_bytes(std::span<const std::uint8_t> file,
                                            const ImageSection& section) {
    // A virtual size above the raw size means memory the loader fills with zeros, for which the
    // file has no bytes, so it is refused. The usual case is the reverse: raw size 0x400 and
    // virtual size 0x3A1 give 0x3A1 bytes, without the alignment padding.
    if (section.virtual_size > section.raw_size ||
        !holds(file, section.raw_offset, section.virtual_size)) {
        damaged("its " + section.name + " section runs past the end of the file");
    }
    return file.subspan(section.raw_offset, section.virtual_size);
}

std::span<const std::uint8_t> bytes_at_address(std::span<const std::uint8_t> file,
                                               const ImageHeader& header, std::uint32_t rva) {
    for (const ImageSection& section : header.sections) {
        // Bytes past the virtual size are padding and bytes past the raw size are not in the file,
        // so only the smaller size counts. A section whose range leaves the file is passed over,
        // not reported, and the caller sees an empty span.
        const std::uint32_t size = std::min(section.virtual_size, section.raw_size);
        if (rva >= section.virtual_address && rva - section.virtual_address < size &&
            std::uint64_t(section.raw_offset) + size <= file.size()) {
            const std::uint32_t into = rva - section.virtual_address;
            return file.subspan(section.raw_offset + into, size - into);
        }
    }
    return {};
}

std::optional<std::span<const std::uint8_t>> find_resource(std::span<const std::uint8_t> file,
                                                           const ImageHeader& header,
                                                           std::uint16_t type, std::uint16_t id) {
    constexpr std::size_t resource_directory = 2;
    // The high bit of an entry's target tells a subdirectory from a data entry; the other 31 bits
    // are an offset from the root.
    constexpr std::uint32_t subdirectory = 0x80000000u;
    if (header.directory_count <= resource_directory ||
        get_le(file, header.directory(resource_directory) + 4, 4) == 0) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> root =
        bytes_at_address(file, header, get_le(file, header.directory(resource_directory), 4));
    if (root.empty()) {
        throw std::runtime_error("damaged executable: its resource directory is outside its "
                                 "sections");
    }
    // The entry of a directory at offset `at` of the root: the first one, or the one with the
    // id. Returns the entry's target (the offset of a subdirectory or of a data entry).
    const auto lookup = [&](std::uint32_t at,
                            std::optional<std::uint16_t> wanted) -> std::optional<std::uint32_t> {
        // A directory has a 16-byte head, then 8-byte entries, named ones before numbered ones.
        // Starting at named skips the first group: with 1 named and 2 numbered entries, those at
        // 24 and 32 bytes are searched.
        const std::uint32_t named = get_le(root, at + 12, 2);
        const std::uint32_t numbered = get_le(root, at + 14, 2);
        for (std::uint32_t i = named; i < named + numbered; ++i) {
            const std::size_t entry = at + 16 + 8 * i;
            if (!wanted || get_le(root, entry, 4) == *wanted) {
                return get_le(root, entry + 4, 4);
            }
        }
        return std::nullopt;
    };
    // The tree has three levels: type, id, language. The first two lookups must lead to a
    // subdirectory and the last to a data entry; any other shape counts as resource not found.
    std::optional<std::uint32_t> names = lookup(0, type);
    if (!names || (*names & subdirectory) == 0) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> languages = lookup(*names & ~subdirectory, id);
    if (!languages || (*languages & subdirectory) == 0) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> leaf = lookup(*languages & ~subdirectory, std::nullopt);
    if (!leaf || (*leaf & subdirectory) != 0) {
        return std::nullopt;
    }
    // Unlike the offsets above, a data entry gives its data as an address of the image, so it has
    // to go through the sections again.
    const std::span<const std::uint8_t> data =
        bytes_at_address(file, header, get_le(root, *leaf, 4));
    const std::uint32_t size = get_le(root, *leaf + 4, 4);
    // An address outside every section gives empty data and so fails here too, unless the size is
    // 0.
    if (data.size() < size) {
        throw std::runtime_error("damaged executable: a resource runs past its section");
    }
    return data.first(size);
}

PayloadLocation locate_payload(std::span<const std::uint8_t> file) {
    // Anything without "MZ" is returned whole as the container; its trailer is not checked here.
    if (!is_executable(file)) {
        return {file, false};
    }
    const ImageHeader header = read_image_header(file);
    const ImageSection* section = find_section(header, payload_section_name);
    if (section == nullptr) {
        throw std::runtime_error(std::string("a Windows executable without a ") +
                                 payload_section_name + " section (not built by onefile-build)");
    }
    std::span<const std::uint8_t> bytes = section_bytes(file, *section);
    // The section may end in zero padding (executables linked by the toolchain had up to 3
    // bytes): the container ends where its trailer, which holds its own offset, is
    // followed by padding only.
    for (std::size_t padding = 0; padding < max_section_padding && padding < bytes.size();
         ++padding) {
        const std::size_t length = bytes.size() - padding;
        // bytes[length] is the byte just given up as padding, and one that is not zero ends the
        // search. With no padding the index would be one past the end, hence the first test.
        if (padding > 0 && bytes[length] != 0) {
            break;
        }
        // The trailer's last 8 bytes hold their own offset. A 1000-byte container with 3 zeros
        // after it fills 1003 bytes: at padding 3 the length is 1000, and the value at 992 must be
        // 992. The test for 8 keeps the subtraction from wrapping.
        if (length >= 8 && get_le(bytes, length - 8, 8) == length - 8) {
            return {bytes.first(length), true};
        }
    }
    damaged("no container trailer at the end of its " + section->name + " section");
}

std::vector<std::string> imported_dlls(std::span<const std::uint8_t> file) {
    const ImageHeader header = read_image_header(file);
    std::vector<std::string> names;
    if (header.directory_count <= import_directory) {
        return names;
    }
    const auto table_address =
        static_cast<std::uint32_t>(get_le(file, header.directory(import_directory), 4));
    // An image without imports may still have the directory entry, filled with zeros.
    if (table_address == 0) {
        return names;
    }
    const std::span<const std::uint8_t> table =
        data_at(file, header, table_address, "its import table");
    // The table ends with a descriptor of zeros.
    for (std::size_t at = 0;; at += import_descriptor_size) {
        // Without the closing descriptor the loop would leave the section, so each step of 20
        // bytes is checked before it is read.
        if (!holds(table, at, import_descriptor_size)) {
            damaged("its import table runs past the end of its section");
        }
        const std::span<const std::uint8_t> descriptor = table.subspan(at, import_descriptor_size);
        if (std::all_of(descriptor.begin(), descriptor.end(),
                        [](std::uint8_t byte) { return byte == 0; })) {
            return names;
        }
        // Offset 12 of a descriptor holds the address of the DLL's name, which may lie in another
        // section than the table. The number in the message counts from 1.
        const std::span<const std::uint8_t> name =
            data_at(file, header, static_cast<std::uint32_t>(get_le(descriptor, 12, 4)),
                    "the name of imported DLL " + std::to_string(names.size() + 1));
        // The search for the terminating zero stops at the end of the section's file data.
        const auto end = std::find(name.begin(), name.end(), 0);
        if (end == name.end()) {
            damaged("the name of imported DLL " + std::to_string(names.size() + 1) +
                    " runs past the end of its section");
        }
        names.emplace_back(name.begin(), end);
    }
}

} // namespace tools
