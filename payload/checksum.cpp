#include "payload/checksum.h"

#include <windows.h>
#include <zlib.h>

namespace payload {
namespace {

// Closes a kernel handle when the function that opened it returns.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const {
        return handle_;
    }

  private:
    HANDLE handle_;
};

class MappedView {
  public:
    explicit MappedView(const void* view) : view_(view) {}
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    ~MappedView() {
        if (view_) {
            UnmapViewOfFile(view_);
        }
    }
    const unsigned char* bytes() const {
        return static_cast<const unsigned char*>(view_);
    }

  private:
    const void* view_;
};

} // namespace

uint32_t file_checksum(const wchar_t* path) {
    // Full sharing: the running application may hold its own files open while a later
    // start checks them.
    Handle file(CreateFileW(path, GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return 0;
    }
    // The whole 64-bit size: a stale file of 4 GiB or more must not pass as current on
    // the strength of its leading bytes.
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) {
        return 0;
    }
    // Mapping fails for an empty file, which therefore never counts as current.
    Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (mapping.get() == nullptr) {
        return 0;
    }
    MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (!view.bytes()) {
        return 0;
    }
    // crc32 takes a 32-bit length; larger files go through in pieces.
    constexpr uint64_t piece = 1u << 30;
    uLong crc = crc32(0, Z_NULL, 0);
    const unsigned char* bytes = view.bytes();
    for (uint64_t left = static_cast<uint64_t>(size.QuadPart); left > 0;) {
        uInt k = static_cast<uInt>(left < piece ? left : piece);
        crc = crc32(crc, bytes, k);
        bytes += k;
        left -= k;
    }
    return crc != 0 ? static_cast<uint32_t>(crc) : 1;
}

} // namespace payload
