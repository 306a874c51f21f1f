#include "payload/target_file.h"

#include "base/report.h"
#include "paths/files.h"
#include "payload/checksum.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <windows.h>

namespace payload {
namespace {

// Another start of the same application may have written the file meanwhile, and its
// application may now hold it open: a file that has become current needs no writing.
TargetOpen current_or_failed(const wchar_t* path, uint32_t checksum) {
    return file_checksum(path) == checksum ? TargetOpen::current : TargetOpen::failed;
}

} // namespace

TargetOpen open_target_file(const wchar_t* path, uint32_t checksum, TargetFile& file) {
    file.replacing = false;
    // Readers are let in: another start of the same application may be checksumming the
    // file, and refusing it would fail one of the two starts for nothing. A new name is
    // made with the one call a first start needs; it fails at any name already there, a
    // dangling link included, which opening with OPEN_ALWAYS would create the target of.
    constexpr DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    file.handle.reset(CreateFileW(path, GENERIC_WRITE, sharing, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.handle) {
        return TargetOpen::opened;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
        return current_or_failed(path, checksum);
    }
    constexpr DWORD retry_interval = 20;
    constexpr DWORD longest_wait = 10000;
    for (DWORD waited = 0;; waited += retry_interval) {
        // A link is opened as itself where the system can, so that it is seen for what it is.
        file.handle.reset(CreateFileW(path, GENERIC_WRITE, sharing, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        DWORD error = GetLastError();
        bool dangling =
            !file.handle && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
        if (dangling || (file.handle && !paths::is_sole_file_at(file.handle.get(), path))) {
            file.handle.reset(paths::create_file_beside(path));
            file.replacing = static_cast<bool>(file.handle);
            return file.replacing ? TargetOpen::opened : TargetOpen::failed;
        }
        if (file.handle) {
            if (SetEndOfFile(file.handle.get())) {
                return TargetOpen::opened;
            }
            error = GetLastError();
            file.handle.reset();
        }
        // While another start checksums the file it is mapped, and a mapped file cannot be
        // truncated: that lasts no longer than one checksum.
        if (error != ERROR_USER_MAPPED_FILE || waited >= longest_wait) {
            return current_or_failed(path, checksum);
        }
        Sleep(retry_interval);
    }
}

bool close_target_file(TargetFile& file, const wchar_t* path, uint32_t checksum) {
    if (!file.replacing) {
        file.handle.reset();
        return true;
    }
    file.replacing = false;
    bool placed = paths::move_open_file(file.handle.get(), path);
    if (!placed) {
        paths::delete_open_file(file.handle.get());
    }
    file.handle.reset();
    return placed || file_checksum(path) == checksum;
}

void stop_open_failure(const wchar_t* path) {
    // A path of at most 4095 units and the words around it.
    static wchar_t message[4096 + 64];
    swprintf(message, sizeof message / sizeof message[0],
             L"Error, failed to open '%ls' for writing.", path);
    base::stop_with_error(message);
}

void stop_write_failure(unsigned long code) {
    base::stop_with_system_error("Error, couldn't unpack file to target path.", code);
}

} // namespace payload
