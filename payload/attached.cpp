// The image's own descriptor. The template is linked with an empty payload and index and
// the default target spec; onefile-build patches the copy it writes.
#include "payload/attached.h"

#include "payload/descriptor_check.h"

#include <windows.h>

namespace payload {
namespace {

#define ONEFILE_DEFAULT_TARGET_SPEC L"{CACHE_DIR}\\Farrowdin\\client-1.10.140"

[[gnu::section(".onefile"), gnu::used]] const Descriptor image_descriptor = {
    {'O', 'n', 'e', 'F', 'i', 'l', 'e', 0x1A},
    descriptor_version,
    descriptor_spec_capacity,
    0,
    0,
    0,
    0,
    ONEFILE_DEFAULT_TARGET_SPEC};

AttachedData checked;
bool is_checked = false;

} // namespace

const AttachedData& attached() {
    if (!is_checked) {
        // The compiler knows the initialiser; the values that count are the ones patched
        // into the file, so the reads must go through memory it cannot see into.
        const Descriptor* descriptor = &image_descriptor;
        asm("" : "+r"(descriptor));
        const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
        checked = check_descriptor(base, *descriptor, ONEFILE_DEFAULT_TARGET_SPEC);
        is_checked = true;
    }
    return checked;
}

} // namespace payload
