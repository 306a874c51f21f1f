/*
 * Maps a file read-only into memory, reads its 64-bit PE headers, and finds byte ranges inside it:
 * a section, the bytes at a virtual address, a resource or a payload container. Ranges are
 * returned as spans into the caller's bytes without copying, so a mapping must outlive everything
 * found in it. Header fields are read through one bounds-checked little-endian reader, which turns
 * a truncated file into an exception. A header has to be parsed before sections, addresses or
 * resources can be looked up, because those lookups work from its section list and directory
 * offsets.
 */
#include "image.h"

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

// Also the stride from one entry of the section table to the next.
constexpr std::size_t section_header_size = 40;
// Bounds the search for the container's end: paddings of 0 to 15 bytes are tried.
constexpr std::size_t max_section_padding = 16;

// Bytes are taken from the highest offset down, so 50 45 00 00 gives 0x00004550. The result holds
// at most four bytes; with a larger count the upper ones are shifted out, and the call serves only
// as a bounds check.
std::uint32_t get_le(std::span<const std::uint8_t> bytes, std::size_t offset, int count) {
    if (offset + count > bytes.size()) {
        throw std::runtime_error("damaged executable: its headers run past the end of the file");
    }
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[offset + i];
    }
    return value;
}

std::uint64_t get_le64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return get_le(bytes, offset, 4) | std::uint64_t(get_le(bytes, offset + 4, 4)) << 32;
}

} // namespace

#ifdef _WIN32

MappedFile::MappedFile(const std::filesystem::path& path) {
    std::error_code ignored;
    // A plain CreateFileW call cannot open a directory and would report it as a denied access;
    // testing first gives a clearer message. If the test itself fails, the open below reports the
    // reason.
    if (std::filesystem::is_directory(path, ignored)) {
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    // Other processes may read, rename or delete the file while it is open here, but the open
    // fails if one of them holds it for writing.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + path.string() + ": " +
                                 std::system_category().message(::GetLastError()));
    }
    LARGE_INTEGER length;
    // Pipes and consoles can be opened by name too, but have no fixed length to map.
    if (!::GetFileSizeEx(file, &length) || ::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    size = static_cast<std::size_t>(length.QuadPart);
    // Windows refuses to map an empty file, so none is attempted and data is not assigned.
    if (size > 0) {
        HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        void* view =
            mapping == nullptr ? nullptr : ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        // Taken before the handles are closed, because CloseHandle may replace the last error.
        DWORD error = ::GetLastError();
        if (mapping != nullptr) {
            ::CloseHandle(mapping);
        }
        if (view == nullptr) {
            ::CloseHandle(file);
            throw std::runtime_error("cannot map " + path.string() + ": " +
                                     std::system_category().message(error));
        }
        // The view keeps the mapping alive by itself, so both handles can be closed and only the
        // view is left to release.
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

MappedFile::MappedFile(const std::filesystem::path& path) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    // The check is made on the open descriptor, so it concerns the same file that is mapped below,
    // even if the path is replaced meanwhile.
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    size = static_cast<std::size_t>(status.st_size);
    // mmap rejects a length of zero, so an empty file is left unmapped.
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (mapped == MAP_FAILED) {
            // Saved before close, which may overwrite errno.
            int error = errno;
            ::close(descriptor);
            throw std::runtime_error("cannot map " + path.string() + ": " + std::strerror(error));
        }
        // The mapping stays valid after the descriptor is closed.
        data = static_cast<const std::uint8_t*>(mapped);
    }
    ::close(descriptor);
}

MappedFile::~MappedFile() {
    // munmap needs the mapped length again, so size must still be what the constructor stored.
    if (data != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(data), size);
    }
}

#endif

// Looks at the first two bytes only; whether real PE headers follow is found out by
// read_image_header.
bool is_executable(std::span<const std::uint8_t> file) {
    return file.size() >= 2 && file[0] == 'M' && file[1] == 'Z';
}

// Follows the chain of headers, each found from the one before, and records file offsets. With the
// signature at 0x80, coff is 0x84 and optional 0x98; an optional header of 0xF0 bytes then puts
// the section table at 0x188.
ImageHeader read_image_header(std::span<const std::uint8_t> file) {
    std::uint32_t pe_offset = get_le(file, 0x3C, 4);
    if (get_le(file, pe_offset, 4) != 0x00004550) {
        throw std::runtime_error("not a PE image: no \"PE\" signature");
    }
    std::size_t coff = pe_offset + 4;
    std::uint16_t section_count = static_cast<std::uint16_t>(get_le(file, coff + 2, 2));
    std::uint16_t optional_size = static_cast<std::uint16_t>(get_le(file, coff + 16, 2));
    std::size_t optional = coff + 20;
    // The field offsets used below hold for the 64-bit layout; the 32-bit one places its
    // directories elsewhere.
    if (get_le(file, optional, 2) != 0x20B) {
        throw std::runtime_error("not a 64-bit PE image");
    }
    ImageHeader header;
    header.coff = coff;
    header.optional = optional;
    header.section_table = optional + optional_size;
    header.section_alignment = get_le(file, optional + 32, 4);
    header.file_alignment = get_le(file, optional + 36, 4);
    header.size_of_headers = get_le(file, optional + 60, 4);
    header.subsystem = static_cast<std::uint16_t>(get_le(file, optional + 68, 2));
    header.directory_count = get_le(file, optional + 108, 4);
    header.directories = optional + 112;
    for (std::size_t i = 0; i < section_count; ++i) {
        std::size_t entry = header.section_table + i * section_header_size;
        // The value is dropped: the call throws unless the whole entry lies in the file, which
        // must hold before name is read through a raw pointer.
        get_le(file, entry, section_header_size);
        const char* name = reinterpret_cast<const char*>(file.data() + entry);
        ImageSection section;
        // A name of exactly eight characters has no terminator.
        section.name.assign(name, strnlen(name, 8));
        section.virtual_size = get_le(file, entry + 8, 4);
        section.virtual_address = get_le(file, entry + 12, 4);
        section.raw_size = get_le(file, entry + 16, 4);
        section.raw_offset = get_le(file, entry + 20, 4);
        section.characteristics = get_le(file, entry + 36, 4);
        header.sections.push_back(section);
    }
    return header;
}

// The first section of that name wins. The pointer refers into header.sections, so it is valid
// only as long as that vector is.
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
    // The virtual size is the length of the contents, while the raw size is usually rounded up to
    // the file alignment. A section larger in memory than in the file has a tail with no bytes to
    // return. The sum is widened to 64 bits so that it cannot wrap.
    if (section.virtual_size > section.raw_size ||
        std::uint64_t(section.raw_offset) + section.virtual_size > file.size()) {
        throw std::runtime_error("damaged executable: its " + section.name +
                                 " section runs past the end of the file");
    }
    return file.subspan(section.raw_offset, section.virtual_size);
}

// Returns everything from the address to the end of its section, or an empty span if no section
// holds it in the file. With a section at address 0x3000, raw offset 0x1200 and size 0x400,
// address 0x3010 gives the 0x3F0 bytes from offset 0x1210.
std::span<const std::uint8_t> bytes_at_address(std::span<const std::uint8_t> file,
                                               const ImageHeader& header, std::uint32_t rva) {
    for (const ImageSection& section : header.sections) {
        // Beyond the smaller size lies either file padding or memory that is zero-filled at load
        // time.
        const std::uint32_t size = std::min(section.virtual_size, section.raw_size);
        if (rva >= section.virtual_address && rva - section.virtual_address < size &&
            std::uint64_t(section.raw_offset) + size <= file.size()) {
            const std::uint32_t into = rva - section.virtual_address;
            return file.subspan(section.raw_offset + into, size - into);
        }
    }
    return {};
}

// Walks the three levels of the resource tree: type, id, then language, of which the first is
// taken. A resource that is absent gives nullopt; damaged structures throw.
std::optional<std::span<const std::uint8_t>> find_resource(std::span<const std::uint8_t> file,
                                                           const ImageHeader& header,
                                                           std::uint16_t type, std::uint16_t id) {
    constexpr std::size_t resource_directory = 2;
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
        const std::uint32_t named = get_le(root, at + 12, 2);
        const std::uint32_t numbered = get_le(root, at + 14, 2);
        // Entries identified by a name precede the numbered ones and are skipped.
        for (std::uint32_t i = named; i < named + numbered; ++i) {
            const std::size_t entry = at + 16 + 8 * i;
            if (!wanted || get_le(root, entry, 4) == *wanted) {
                return get_le(root, entry + 4, 4);
            }
        }
        return std::nullopt;
    };
    std::optional<std::uint32_t> names = lookup(0, type);
    // The high bit of a target marks a subdirectory. It must be cleared to get the offset, which
    // counts from the root.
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
    // Unlike the offsets within the tree, the data entry holds an address relative to the image,
    // so it is looked up through the sections again.
    const std::span<const std::uint8_t> data =
        bytes_at_address(file, header, get_le(root, *leaf, 4));
    const std::uint32_t size = get_le(root, *leaf + 4, 4);
    // An address outside the sections gives an empty span, and so fails here too unless the size
    // is zero.
    if (data.size() < size) {
        throw std::runtime_error("damaged executable: a resource runs past its section");
    }
    return data.first(size);
}

PayloadLocation locate_payload(std::span<const std::uint8_t> file) {
    // Anything without the executable mark is taken to be a bare container and returned whole.
    if (!is_executable(file)) {
        return {file, false};
    }
    const ImageSection* section = find_section(read_image_header(file), payload_section_name);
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
        std::size_t length = bytes.size() - padding;
        if (bytes[length] != 0 && padding > 0) {
            break;
        }
        // A container of 1000 bytes has the value 992 at offset 992. In a section of 1003 bytes it
        // is therefore recognised at padding 3. The length test keeps the subtraction from
        // wrapping.
        if (length >= 8 && get_le64(bytes, length - 8) == length - 8) {
            return {bytes.first(length), true};
        }
    }
    throw std::runtime_error("damaged executable: no container trailer at the end of its " +
                             section->name + " section");
}

} // namespace tools
