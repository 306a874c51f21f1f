#pragma once
// The resource section of a built executable: icons, splash image and manifest, written
// as a resource script and compiled with the MinGW resource compiler.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct ResourceOptions {
    // Folder with the project's default artwork and manifest (the runtime's resources/).
    std::filesystem::path defaults_dir;
    // A splash PNG to use instead of the default one.
    std::optional<std::filesystem::path> splash;
    // Leave the splash resource out altogether.
    bool no_splash = false;
    // Icon images to use instead of the default set.
    std::vector<std::filesystem::path> icons;
    // The manifest's assembly name.
    std::string assembly_name;
};

// Writes the script and its binary parts into work_dir and compiles them into an object
// file for the link; returns its path. Throws std::runtime_error with a one-line message.
std::filesystem::path compile_resources(const ResourceOptions& options,
                                        const std::filesystem::path& work_dir);

} // namespace tools
