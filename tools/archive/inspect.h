#pragma once
// Looking into a payload file or a built executable: listing, verifying and extracting
// its archive. Errors are std::runtime_error; those about one entry name it.
#include "tools/image/image_writer.h"
#include "tools/image/resources.h"
#include "tools/image/version_resource.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

namespace tools {

// One line per entry in archive order: "<size> <checksum, 8 hex digits> <name>".
void list_archive(const std::filesystem::path& file, std::ostream& out);

// What an executable built by onefile-build was built with, read back from the image: the
// toolkit that wrote it, the PE Subsystem field, the resources (manifest, version resource, splash
// image), the entry index's section and the descriptor (target spec, options, the splash's
// drawing).
struct ImageSummary {
    bool executable = false;
    // The toolkit's record of itself ("onefile-build <version>"); empty in images written
    // before there was one.
    std::string built_by;
    bool console = false;
    std::string target_spec;
    // Empty when the image has no manifest or the manifest asks for no level.
    std::string execution_level;
    std::string assembly_name;
    VersionInfo version;
    std::optional<ImageSize> splash;
    std::optional<SplashArea> progress_area;
    std::uint32_t progress_colour = 0;
    std::optional<SplashArea> text_area;
    std::uint32_t text_colour = 0;
    bool error_dialog = false;
    bool kill_child_on_exit = false;
    std::uint32_t keep_releases = 0;
    bool sealed = false;
    // The entry index's version (0: the image has none, or none that a start can read).
    std::uint32_t index_version = 0;
};

ImageSummary summarize_image(const std::filesystem::path& file);
// The same for the bytes of a payload file or an executable.
ImageSummary summarize_bytes(std::span<const std::uint8_t> bytes);
// "name: value" lines, none starting with a digit (entry lines do): the file's kind and, for
// an executable, everything it was built with, and last the onefile-build options that give
// them. The one place that words the summary.
void print_summary(const ImageSummary& summary, std::ostream& out);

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
