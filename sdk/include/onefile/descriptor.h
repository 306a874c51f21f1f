#pragma once
// The attached-data descriptor: a record alone in a read-only section of the bootstrap
// image, through which the image writer tells the runtime where it placed the payload and
// the entry index, and which target directory spec the image unpacks into. Shared by the
// runtime, which reads it, and the host toolkit, which patches it into a copy of the
// bootstrap template. Fields are little-endian; addresses are RVAs into the image.
#include <cstddef>
#include <cstdint>

namespace onefile::format {

inline constexpr char descriptor_section_name[] = ".onefile";
inline constexpr unsigned char descriptor_magic[8] = {'O', 'n', 'e', 'F', 'i', 'l', 'e', 0x1A};
inline constexpr uint32_t descriptor_version = 2;
// UTF-16 units of the inline target directory spec, its terminator included: the size of
// the runtime's target directory buffer.
inline constexpr uint32_t descriptor_spec_capacity = 4096;

inline constexpr size_t descriptor_version_offset = 8;
inline constexpr size_t descriptor_capacity_offset = 12;
inline constexpr size_t descriptor_payload_rva_offset = 16;
inline constexpr size_t descriptor_payload_length_offset = 24;
inline constexpr size_t descriptor_index_rva_offset = 32;
inline constexpr size_t descriptor_index_length_offset = 40;
inline constexpr size_t descriptor_spec_offset = 48;
// What the image was built to do beyond unpacking and starting its application: a word of
// option bits and the number of releases kept (0: the option is off).
inline constexpr size_t descriptor_options_offset =
    descriptor_spec_offset + 2 * descriptor_spec_capacity;
inline constexpr size_t descriptor_keep_releases_offset = descriptor_options_offset + 4;
// What a start draws over the splash image: the progress bar's and the application's text
// area (x, y, width, height in the image's pixels) and colour (0xRRGGBB), each used only with
// its option bit. The runtime checks an area against the image before use.
struct SplashArea {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
static_assert(sizeof(SplashArea) == 16);

inline constexpr size_t descriptor_progress_area_offset = descriptor_keep_releases_offset + 4;
inline constexpr size_t descriptor_progress_colour_offset = descriptor_progress_area_offset + 16;
inline constexpr size_t descriptor_text_area_offset = descriptor_progress_colour_offset + 4;
inline constexpr size_t descriptor_text_colour_offset = descriptor_text_area_offset + 16;
inline constexpr size_t descriptor_size = descriptor_text_colour_offset + 4;

// The option bits.
inline constexpr uint32_t option_error_dialog = 1u << 0;
inline constexpr uint32_t option_kill_child_on_exit = 1u << 1;
// Every file of the release is checked by its SHA-256 from the entry index and held, with its
// folders, so that no other program can change it until the application has ended.
inline constexpr uint32_t option_sealed = 1u << 2;
// The splash's own bits start at bit 8.
inline constexpr uint32_t option_splash_progress = 1u << 8;
inline constexpr uint32_t option_splash_text = 1u << 9;

// The image's load configuration: a record of its own section, which the writer points the
// headers' load configuration directory at, setting its dependent load flags.
inline constexpr char load_configuration_section_name[] = ".ldcfg";
// The 64-bit record up to the structured exception handler table, the fields every Windows
// version reads; the dependent load flags are the 16 bits at 0x4E.
inline constexpr uint32_t load_configuration_size = 0x70;
inline constexpr size_t dependent_load_flags_offset = 0x4E;

} // namespace onefile::format
