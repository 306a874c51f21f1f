#include "payload/checksum.h"

#include "base/handles.h"
#include "paths/files.h"

#include <atomic>
#include <cstdlib>
#include <onefile/format.h>
#include <zlib.h>

namespace payload {
namespace {

std::atomic<HANDLE> main_file_kept{nullptr};

} // namespace

uint32_t open_file_checksum(HANDLE file) {
    // The whole 64-bit size: a stale file of 4 GiB or more must not pass as current on
    // the strength of its leading bytes.
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        return 0;
    }
    // Mapping fails for an empty file, which therefore never counts as current.
    base::KernelHandle mapping(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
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

HANDLE open_own_file(const wchar_t* path, DWORD flags, paths::FolderMemo* memo, DWORD sharing) {
    // The folders first: a file reached through a link on a folder is not the start's own,
    // whatever it is itself.
    if (memo && !paths::folders_are_real(path, *memo)) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                              flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // What is read through the handle is judged by its content next: a link that Windows
    // opened as itself holds none, so it never matches an entry that has some (and an empty
    // entry never counts as current). A second name of a file elsewhere is told only here.
    // One query per file, where the link's attributes would cost a second one.
    if (file != INVALID_HANDLE_VALUE && !paths::has_one_name(file)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

uint32_t file_checksum(const wchar_t* path, paths::FolderMemo* memo) {
    base::FileHandle file(memo ? open_own_file(path, 0, memo)
                               : CreateFileW(path, GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, 0, nullptr));
    return file ? open_file_checksum(file.get()) : 0;
}

HANDLE open_main_file(const wchar_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Under Wine a symbolic link to a file opens as that file: the path it reached tells.
    if (file != INVALID_HANDLE_VALUE &&
        (!paths::is_single_plain_file(file) || !paths::is_reached_in_target(file, path))) {
        CloseHandle(file);
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

uint32_t checksum_held_file(HANDLE file) {
    constexpr DWORD buffer_size = 1 << 20;
    auto* buffer = static_cast<unsigned char*>(malloc(buffer_size));
    LARGE_INTEGER start{};
    if (!buffer || !SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
        free(buffer);
        return 0;
    }
    uLong crc = crc32(0, Z_NULL, 0);
    DWORD got = 0;
    bool read = false;
    while ((read = ReadFile(file, buffer, buffer_size, &got, nullptr)) && got > 0) {
        crc = crc32(crc, buffer, got);
    }
    free(buffer);
    return read ? onefile::format::entry_checksum(static_cast<uint32_t>(crc)) : 0;
}

void keep_main_file(HANDLE file) {
    if (HANDLE earlier = main_file_kept.exchange(file)) {
        CloseHandle(earlier);
    }
}

HANDLE kept_main_file() {
    return main_file_kept.load();
}

} // namespace payload
