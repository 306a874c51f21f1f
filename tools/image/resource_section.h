#pragma once
// The resource section of a PE image: the three-level directory tree (type, id, language)
// over numbered resources, as the Windows loader and shell read it.
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

inline constexpr std::uint16_t rt_icon = 3;
inline constexpr std::uint16_t rt_rcdata = 10;
inline constexpr std::uint16_t rt_group_icon = 14;
inline constexpr std::uint16_t rt_version = 16;
inline constexpr std::uint16_t rt_manifest = 24;

struct Resource {
    std::uint16_t type = 0;
    std::uint16_t id = 0;
    std::string data;
};

// The section's bytes for a section placed at rva: every resource in the neutral language
// with code page 1252 in its data entry, types and ids in ascending order, each resource's
// bytes 8-byte aligned. Throws std::runtime_error on a repeated type and id.
std::string resource_section(std::vector<Resource> resources, std::uint32_t rva);

} // namespace tools
