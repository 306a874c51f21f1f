// The image's own descriptor. The template is linked with an empty payload and index and
// the default target spec; onefile-build patches the copy it writes.
#include "payload/attached.h"

#include "payload/descriptor_check.h"

#include <onefile/format.h>
#include <windows.h>

namespace payload {
namespace {

constexpr auto default_spec = onefile::format::widen<wchar_t>(onefile::format::default_target_spec);

constexpr Descriptor template_descriptor() {
    Descriptor descriptor{};
    for (size_t i = 0; i < sizeof onefile::format::descriptor_magic; ++i) {
        descriptor.magic[i] = onefile::format::descriptor_magic[i];
    }
    descriptor.version = onefile::format::descriptor_version;
    descriptor.spec_capacity = onefile::format::descriptor_spec_capacity;
    for (size_t i = 0; i < sizeof default_spec.units / sizeof default_spec.units[0]; ++i) {
        descriptor.target_spec[i] = default_spec.units[i];
    }
    return descriptor;
}

// constinit: the values must be in the file, where the writer finds and patches them.
[[gnu::section(".onefile"), gnu::used]] constinit const Descriptor image_descriptor =
    template_descriptor();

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
        checked = check_descriptor(base, *descriptor, default_spec.units);
        is_checked = true;
    }
    return checked;
}

} // namespace payload
