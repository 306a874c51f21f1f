#include "payload/target_file.h"

#include "base/report.h"
#include "paths/directories.h"
#include "paths/files.h"
#include "payload/checksum.h"
#include "payload/seal.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <windows.h>

namespace payload {
namespace {

// Another start of the same application may have written the file meanwhile, and its
// application may now hold it open: a file that has become current needs no writing. A sealed
// start judges it by its digest and holds it from then on.
bool is_current(const wchar_t* path, const Content& content) {
    if (sealing()) {
        return seal_written_file(path, content.size, content.digest);
    }
    paths::FolderMemo memo;
    return file_checksum(path, &memo) == content.checksum;
}

TargetOpen current_or_failed(const wchar_t* path, const Content& content) {
    return is_current(path, content) ? TargetOpen::current : TargetOpen::failed;
}

// The same through the open file, which no one else writes.
bool holds(HANDLE file, const Content& content) {
    return sealing() ? file_has_content(file, content.size, content.digest)
                     : open_file_checksum(file) == content.checksum;
}

} // namespace

TargetOpen open_target_file(const wchar_t* path, const Content& content, TargetFile& file) {
    file.replacing = false;
    // Readers are let in: another start of the same application may be checksumming the
    // file, and refusing it would fail one of the two starts for nothing. Other writers are
    // not: a second start that finds the file being written waits for it. A new name is
    // made with the one call a first start needs; it fails at any name already there, a
    // dangling link included, which opening with OPEN_ALWAYS would create the target of.
    file.handle.reset(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.handle) {
        return TargetOpen::opened;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
        return current_or_failed(path, content);
    }
    constexpr DWORD retry_interval = 20;
    constexpr DWORD longest_wait = 10000;
    for (DWORD waited = 0;; waited += retry_interval) {
        // A link is opened as itself where the system can, so that it is seen for what it is.
        file.handle.reset(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        DWORD error = GetLastError();
        bool dangling =
            !file.handle && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
        if (dangling || (file.handle && (!paths::is_single_plain_file(file.handle.get()) ||
                                         !paths::is_reached_in_target(file.handle.get(), path)))) {
            file.handle.reset(paths::create_file_beside(path));
            file.replacing = static_cast<bool>(file.handle);
            return file.replacing ? TargetOpen::opened : TargetOpen::failed;
        }
        if (file.handle) {
            // No one else writes it now. Another start may have written it since it was found
            // not current, and its application may be reading it: a current file stays whole.
            if (holds(file.handle.get(), content)) {
                file.handle.reset();
                return sealing() ? current_or_failed(path, content) : TargetOpen::current;
            }
            if (SetEndOfFile(file.handle.get())) {
                return TargetOpen::opened;
            }
            error = GetLastError();
            file.handle.reset();
        }
        // Another start writes the file, or checksums it and holds it mapped, which a mapped
        // file cannot be truncated through: either lasts no longer than that start's work on
        // the file. A file the application holds without sharing it is never current.
        if ((error != ERROR_USER_MAPPED_FILE && error != ERROR_SHARING_VIOLATION) ||
            waited >= longest_wait) {
            return current_or_failed(path, content);
        }
        if (is_current(path, content)) {
            return TargetOpen::current;
        }
        Sleep(retry_interval);
    }
}

bool close_target_file(TargetFile& file, const wchar_t* path, const Content& content) {
    const bool written = static_cast<bool>(file.handle);
    bool placed = true;
    if (file.replacing) {
        file.replacing = false;
        placed = paths::move_open_file(file.handle.get(), path);
        if (!placed) {
            paths::delete_open_file(file.handle.get());
        }
    }
    file.handle.reset();
    // Sealed, what was written is checked again once no one can change it, and held.
    if (written && placed && sealing()) {
        return seal_written_file(path, content.size, content.digest);
    }
    return placed || is_current(path, content);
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
