#pragma once
// What the runtime takes from its own image: the attached payload, the entry index that
// onefile-build derives from it, and the target directory spec. The image's descriptor
// fixes them when the executable is written; every field is checked before use.
#include <onefile/descriptor.h>

#include <cstdint>

namespace payload {

struct AttachedData {
    const unsigned char* payload_bytes;
    uint64_t payload_length;
    // Length 0 in an image without an index.
    const unsigned char* payload_index_bytes;
    uint64_t payload_index_length;
    const wchar_t* target_directory_spec;
    // The option bits of payload/descriptor.h, and the releases kept (0: none removed).
    uint32_t options;
    uint32_t keep_releases;
    // Where the progress bar and the application's text go, and their colours (0xRRGGBB).
    onefile::format::SplashArea progress_area;
    uint32_t progress_colour;
    onefile::format::SplashArea text_area;
    uint32_t text_colour;
};

// The image's own data, checked on the first call. Programs that link the runtime without
// a descriptor of their own (the Windows-side tests) define this themselves.
const AttachedData& attached();

} // namespace payload
