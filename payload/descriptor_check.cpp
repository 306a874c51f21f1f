/*
 * Turns the raw descriptor into pointers that the runtime can read. The image's own headers are
 * found first, then the descriptor's fixed fields are compared, and only then are its two ranges
 * looked up in the section table. One failure discards everything, so a good payload is never
 * returned beside a bad index.
 */
#include "payload/descriptor_check.h"

#include <cstring>
#include <cwchar>
#include <windows.h>

namespace payload {
namespace {

const IMAGE_NT_HEADERS64* image_headers(const unsigned char* image_base) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image_base);
    // e_lfanew is signed: a negative value would put the NT headers before the image base.
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) {
        return nullptr;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image_base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return nullptr;
    }
    return nt;
}

// Whether [rva, rva + length) lies inside one read-only section of the image.
bool in_read_only_section(const IMAGE_NT_HEADERS64* nt, uint64_t rva, uint64_t length) {
    // Keeps the sum below from wrapping: rva 0x1000 with length UINT64_MAX would otherwise end at
    // 0xFFF and pass the size check.
    if (length > UINT64_MAX - rva) {
        return false;
    }
    uint64_t end = rva + length;
    if (end > nt->OptionalHeader.SizeOfImage) {
        return false;
    }
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        uint64_t start = section->VirtualAddress;
        uint64_t section_end = start + section->Misc.VirtualSize;
        // The first section that holds the whole range decides. With a section at 0x3000 of
        // virtual size 0x200, rva 0x3100 and length 0x100 end at 0x3200 and fit; length 0x101 does
        // not, even if another section follows directly.
        if (rva >= start && end <= section_end) {
            return (section->Characteristics & IMAGE_SCN_MEM_WRITE) == 0 &&
                   (section->Characteristics & IMAGE_SCN_MEM_READ) != 0;
        }
    }
    return false;
}

} // namespace

AttachedData check_descriptor(const unsigned char* image_base, const Descriptor& descriptor,
                              const wchar_t* fallback_spec) {
    AttachedData refused = {nullptr, 0, nullptr, 0, fallback_spec, 0, 0, {}, 0, {}, 0};
    const IMAGE_NT_HEADERS64* nt = image_headers(image_base);
    if (nt == nullptr ||
        memcmp(descriptor.magic, onefile::format::descriptor_magic,
               sizeof onefile::format::descriptor_magic) != 0 ||
        descriptor.version != onefile::format::descriptor_version ||
        descriptor.spec_capacity != onefile::format::descriptor_spec_capacity ||
        wmemchr(descriptor.target_spec, L'\0', onefile::format::descriptor_spec_capacity) ==
            nullptr) {
        return refused;
    }
    // An empty range names nothing and needs no section; a payload of length 0 is then
    // refused by the stream's header check like any too short one.
    bool payload_ok = descriptor.payload_length == 0 ||
                      in_read_only_section(nt, descriptor.payload_rva, descriptor.payload_length);
    bool index_ok = descriptor.index_length == 0 ||
                    in_read_only_section(nt, descriptor.index_rva, descriptor.index_length);
    if (!payload_ok || !index_ok) {
        return refused;
    }
    // Nothing is copied: the ranges point into the mapped image and the spec into the descriptor
    // itself, so both must outlive the result.
    return {descriptor.payload_length == 0 ? nullptr : image_base + descriptor.payload_rva,
            descriptor.payload_length,
            descriptor.index_length == 0 ? nullptr : image_base + descriptor.index_rva,
            descriptor.index_length,
            descriptor.target_spec,
            descriptor.options,
            descriptor.keep_releases,
            descriptor.progress_area,
            descriptor.progress_colour,
            descriptor.text_area,
            descriptor.text_colour};
}

} // namespace payload
