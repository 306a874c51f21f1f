#include "payload/checksum.h"

#include "base/handles.h"
#include "paths/files.h"

#include <onefile/format.h>
#include <windows.h>
#include <zlib.h>

namespace payload {

uint32_t file_checksum(const wchar_t* path, bool single_plain) {
    // Full sharing: the running application may hold its own files open while a later
    // start checks them.
    base::FileHandle file(
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING,
                    single_plain ? FILE_FLAG_OPEN_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || (single_plain && !paths::is_single_plain_file(file.get()))) {
        return 0;
    }
    // The whole 64-bit size: a stale file of 4 GiB or more must not pass as current on
    // the strength of its leading bytes.
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) {
        return 0;
    }
    // Mapping fails for an empty file, which therefore never counts as current.
    base::KernelHandle mapping(
        CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) {
        return 0;
    }
    base::MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (!view) {
        return 0;
    }
    // crc32 takes a 32-bit length; larger files go through in pieces.
    constexpr uint64_t piece = 1u << 30;
    uLong crc = crc32(0, Z_NULL, 0);
    const auto* bytes = static_cast<const unsigned char*>(view.get());
    for (uint64_t left = static_cast<uint64_t>(size.QuadPart); left > 0;) {
        uInt k = static_cast<uInt>(left < piece ? left : piece);
        crc = crc32(crc, bytes, k);
        bytes += k;
        left -= k;
    }
    return onefile::format::entry_checksum(static_cast<uint32_t>(crc));
}

} // namespace payload
