#pragma once
// Checking an attached-data descriptor against the headers of the image that holds it.
#include "payload/attached.h"
#include <onefile/descriptor.h>

#include <cstddef>

namespace payload {

struct Descriptor {
    unsigned char magic[8];
    uint32_t version;
    uint32_t spec_capacity;
    uint64_t payload_rva;
    uint64_t payload_length;
    uint64_t index_rva;
    uint64_t index_length;
    wchar_t target_spec[onefile::format::descriptor_spec_capacity];
    uint32_t options;
    uint32_t keep_releases;
    onefile::format::SplashArea progress_area;
    uint32_t progress_colour;
    onefile::format::SplashArea text_area;
    uint32_t text_colour;
};

static_assert(offsetof(Descriptor, version) == onefile::format::descriptor_version_offset);
static_assert(offsetof(Descriptor, spec_capacity) == onefile::format::descriptor_capacity_offset);
static_assert(offsetof(Descriptor, payload_rva) == onefile::format::descriptor_payload_rva_offset);
static_assert(offsetof(Descriptor, payload_length) ==
              onefile::format::descriptor_payload_length_offset);
static_assert(offsetof(Descriptor, index_rva) == onefile::format::descriptor_index_rva_offset);
static_assert(offsetof(Descriptor, index_length) ==
              onefile::format::descriptor_index_length_offset);
static_assert(offsetof(Descriptor, target_spec) == onefile::format::descriptor_spec_offset);
static_assert(offsetof(Descriptor, options) == onefile::format::descriptor_options_offset);
static_assert(offsetof(Descriptor, keep_releases) ==
              onefile::format::descriptor_keep_releases_offset);
static_assert(offsetof(Descriptor, progress_area) ==
              onefile::format::descriptor_progress_area_offset);
static_assert(offsetof(Descriptor, progress_colour) ==
              onefile::format::descriptor_progress_colour_offset);
static_assert(offsetof(Descriptor, text_area) == onefile::format::descriptor_text_area_offset);
static_assert(offsetof(Descriptor, text_colour) == onefile::format::descriptor_text_colour_offset);
static_assert(sizeof(Descriptor) == onefile::format::descriptor_size);

// The data the descriptor names in the image mapped at image_base. Each range must lie
// wholly inside one section that is not writable, within the section's virtual size and
// the image's size, and the spec must end inside its array. A descriptor that fails any
// check gives no payload, no index and fallback_spec, so that the start ends with the
// payload header error before anything is written.
AttachedData check_descriptor(const unsigned char* image_base, const Descriptor& descriptor,
                              const wchar_t* fallback_spec);

} // namespace payload
