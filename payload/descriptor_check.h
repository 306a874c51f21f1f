#pragma once
// Checking an attached-data descriptor against the headers of the image that holds it.
#include "payload/attached.h"
#include "payload/descriptor.h"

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
    wchar_t target_spec[descriptor_spec_capacity];
    uint32_t options;
    uint32_t keep_releases;
    SplashArea progress_area;
    uint32_t progress_colour;
    SplashArea text_area;
    uint32_t text_colour;
};

static_assert(offsetof(Descriptor, version) == descriptor_version_offset);
static_assert(offsetof(Descriptor, spec_capacity) == descriptor_capacity_offset);
static_assert(offsetof(Descriptor, payload_rva) == descriptor_payload_rva_offset);
static_assert(offsetof(Descriptor, payload_length) == descriptor_payload_length_offset);
static_assert(offsetof(Descriptor, index_rva) == descriptor_index_rva_offset);
static_assert(offsetof(Descriptor, index_length) == descriptor_index_length_offset);
static_assert(offsetof(Descriptor, target_spec) == descriptor_spec_offset);
static_assert(offsetof(Descriptor, options) == descriptor_options_offset);
static_assert(offsetof(Descriptor, keep_releases) == descriptor_keep_releases_offset);
static_assert(offsetof(Descriptor, progress_area) == descriptor_progress_area_offset);
static_assert(offsetof(Descriptor, progress_colour) == descriptor_progress_colour_offset);
static_assert(offsetof(Descriptor, text_area) == descriptor_text_area_offset);
static_assert(offsetof(Descriptor, text_colour) == descriptor_text_colour_offset);
static_assert(sizeof(Descriptor) == descriptor_size);

// The data the descriptor names in the image mapped at image_base. Each range must lie
// wholly inside one section that is not writable, within the section's virtual size and
// the image's size, and the spec must end inside its array. A descriptor that fails any
// check gives no payload, no index and fallback_spec, so that the start ends with the
// payload header error before anything is written.
AttachedData check_descriptor(const unsigned char* image_base, const Descriptor& descriptor,
                              const wchar_t* fallback_spec);

} // namespace payload
