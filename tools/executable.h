#pragma once
// Linking a bootstrap executable around a payload container with the MinGW toolchain.
#include "resources.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tools {

inline constexpr char default_target_spec[] = "{CACHE_DIR}\\Farrowdin\\client-1.10.140";
inline constexpr char mingw_compiler[] = "x86_64-w64-mingw32-g++-posix";

struct ExecutableOptions {
    std::filesystem::path payload;
    std::filesystem::path output;
    // The target build's runtime folder: libonefile_bootstrap.a, libzstd.a, libdeflate.a,
    // resources/.
    std::filesystem::path runtime_dir;
    std::u16string target_spec;
    ResourceOptions resources;
    // Place the entry index beside the payload, so that starts with every file current
    // need not decompress it.
    bool entry_index = true;
};

// Why the bootstrap could not expand this target directory spec, or nullopt when it can:
// an empty spec, one too long for the path buffer, or a {KEYWORD} it does not know.
std::optional<std::string> target_spec_problem(const std::string& spec);

// Writes the payload's assembly source and the resources into work_dir and links the
// executable. The payload section is placed last in the image, so that a payload of
// several GB cannot push the sections that the code addresses RIP-relative out of reach;
// the linked image is read back to check that. Throws std::runtime_error.
void build_executable(const ExecutableOptions& options, const std::filesystem::path& work_dir);

} // namespace tools
