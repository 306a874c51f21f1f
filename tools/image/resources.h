#pragma once
// The resources of a built executable: icons, icon directory, splash image, manifest and
// the optional version resource.
#include "tools/image/resource_section.h"
#include "tools/image/version_resource.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// The values of the manifest's requestedExecutionLevel, the first being the default.
inline constexpr const char* execution_levels[] = {"asInvoker", "highestAvailable",
                                                   "requireAdministrator"};

// The toolkit that wrote an executable names itself in a resource of its own, which only the
// toolkit reads: "onefile-build <version>". Nothing at a start looks at it, and images
// written before it existed simply lack it.
inline constexpr std::uint16_t toolkit_record_id = 29;

struct ResourceOptions {
    // Folder with the project's default artwork and manifest (the runtime's resources/).
    std::filesystem::path defaults_dir;
    // A splash PNG to use instead of the default one.
    std::optional<std::filesystem::path> splash;
    // Leave the splash resource out altogether.
    bool no_splash = false;
    // Icon images to use instead of the default set.
    std::vector<std::filesystem::path> icons;
    // The manifest's assembly name; not empty.
    std::string assembly_name;
    // The manifest's requestedExecutionLevel: one of execution_levels; empty keeps the
    // template's asInvoker.
    std::string execution_level;
    VersionInfo version;
};

// Whether the manifest text asks Windows to start the program elevated: a
// requestedExecutionLevel of requireAdministrator or highestAvailable.
bool manifest_asks_elevation(const std::string& manifest);
// The same of the manifest among the resources; false without one.
bool asks_elevation(const std::vector<Resource>& resources);

// Reads and checks the inputs and returns every resource of the image. Throws
// std::runtime_error with a one-line message.
std::vector<Resource> collect_resources(const ResourceOptions& options);

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// The splash image's size in pixels; none for an image without a splash.
std::optional<ImageSize> splash_size(const ResourceOptions& options);
// The size a PNG file's header gives; nullopt for bytes that do not begin like a PNG file.
std::optional<ImageSize> png_size(std::string_view data);
// The resource id of the splash image (RT_RCDATA), which the splash window looks up.
inline constexpr std::uint16_t splash_resource_id = 28;
// The splash image as messages name it: '--splash "art.png"', or the runtime's default.
std::string describe_splash(const ResourceOptions& options);

} // namespace tools
