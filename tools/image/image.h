#pragma once
// The executable image: reading and writing PE files, their resource section and version
// resource, knowing nothing of payloads beyond where an image keeps one. Here, reading an
// image, and finding a payload on disk: a container file of its own, or the ".payload"
// section of a Windows executable built by onefile-build.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Name of the executable section that holds the payload and nothing else.
inline constexpr char payload_section_name[] = ".payload";

// A whole file mapped read-only.
class MappedFile {
  public:
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::uint8_t> bytes() const {
        return {data, size};
    }

  private:
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

struct ImageSection {
    std::string name;
    std::uint32_t virtual_size = 0;
    std::uint32_t virtual_address = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_offset = 0;
    std::uint32_t characteristics = 0;
};

struct ImageHeader {
    // File offsets of the COFF header, the optional header, its data directories and the
    // section table.
    std::size_t coff = 0;
    std::size_t optional = 0;
    std::size_t directories = 0;
    std::size_t section_table = 0;
    std::uint32_t directory_count = 0;
    std::uint32_t section_alignment = 0;
    std::uint32_t file_alignment = 0;
    std::uint32_t size_of_headers = 0;
    // The optional header's Subsystem field: 2 for a GUI program, 3 for a console one.
    std::uint16_t subsystem = 0;
    std::vector<ImageSection> sections;

    std::size_t checksum_field() const {
        return optional + 64;
    }
    // The offset of data directory number index.
    std::size_t directory(std::size_t index) const {
        return directories + 8 * index;
    }
};

// True when the bytes start like a Windows executable ("MZ").
bool is_executable(std::span<const std::uint8_t> file);
// Why the bytes are not a Windows program (a PE image marked executable that is not a DLL),
// or nullopt when they are one.
std::optional<std::string> program_problem(std::span<const std::uint8_t> file);
// The header fields of a PE32+ image that the toolkit checks, every offset and count in
// them checked against the file; std::runtime_error when the headers are damaged.
ImageHeader read_image_header(std::span<const std::uint8_t> file);

// The section points into the header: a temporary one would leave it dangling.
const ImageSection* find_section(const ImageHeader& header, std::string_view name);
const ImageSection* find_section(const ImageHeader&& header, std::string_view name) = delete;
// A section's bytes in the file, VirtualSize of them from PointerToRawData.
std::span<const std::uint8_t> section_bytes(std::span<const std::uint8_t> file,
                                            const ImageSection& section);

// The file bytes at an address of the image: the section holding it, from there to the
// section's end in the file; empty when no section holds it.
std::span<const std::uint8_t> bytes_at_address(std::span<const std::uint8_t> file,
                                               const ImageHeader& header, std::uint32_t rva);
// The data of resource type/id in the first language the resource directory gives it;
// nullopt when the image has no such resource. std::runtime_error for a damaged directory.
std::optional<std::span<const std::uint8_t>> find_resource(std::span<const std::uint8_t> file,
                                                           const ImageHeader& header,
                                                           std::uint16_t type, std::uint16_t id);

struct PayloadLocation {
    std::span<const std::uint8_t> container;
    bool in_executable = false;
};

// The container in a payload file or an executable's payload section.
PayloadLocation locate_payload(std::span<const std::uint8_t> file);

// The names of the DLLs a PE32+ image imports, as its import directory (data directory 1)
// gives them, in table order; std::runtime_error when the table or a name lies outside the
// file data of the image's sections.
std::vector<std::string> imported_dlls(std::span<const std::uint8_t> file);

} // namespace tools
