#pragma once
// Looking into a payload file or a built executable: listing, verifying and extracting
// its archive. Errors are std::runtime_error; those about one entry name it.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>

namespace tools {

// One line per entry in archive order: "<size> <checksum, 8 hex digits> <name>".
void list_archive(const std::filesystem::path& file, std::ostream& out);

struct VerifySummary {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::uint64_t container_length = 0;
};

// Checks the container layout, every entry's name and checksum, and that the frame ends
// with the archive terminator.
VerifySummary verify_archive(const std::filesystem::path& file);
// The same for the bytes of a payload file or an executable.
VerifySummary verify_container(std::span<const std::uint8_t> bytes);

// Writes every entry below folder, which is created when missing. Refuses names that a
// bootstrap could not unpack, names that would leave the folder (also through symbolic
// links found in it), and content whose checksum does not match.
void extract_archive(const std::filesystem::path& file, const std::filesystem::path& folder);

} // namespace tools
