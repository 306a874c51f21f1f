#include "splash/feedback.h"

#include "bootstrap/handles.h"
#include "paths/expand.h"
#include "paths/files.h"
#include "splash/window.h"

#include <cstdlib>
#include <windows.h>

namespace splash {
namespace {

wchar_t splash_feedback_path[paths::path_capacity];
bool splash_feedback_pending = false;
// The file this start made, told apart from anything put at its name later: by its identity,
// and since a file system may give a new file the number of one just deleted (Linux under
// Wine does), also by its times and its size, which stays 0.
BY_HANDLE_FILE_INFORMATION made_file;

bool same_time(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

bool is_made_file(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(file, &information) &&
           information.dwVolumeSerialNumber == made_file.dwVolumeSerialNumber &&
           information.nFileIndexHigh == made_file.nFileIndexHigh &&
           information.nFileIndexLow == made_file.nFileIndexLow &&
           same_time(information.ftCreationTime, made_file.ftCreationTime) &&
           same_time(information.ftLastWriteTime, made_file.ftLastWriteTime) &&
           information.nFileSizeHigh == 0 && information.nFileSizeLow == 0;
}

// Run at the end of the process: a file the application has not deleted is removed, so
// that none piles up in the temporary folder; anything else at the name is left.
void remove_splash_feedback_file() {
    bootstrap::FileHandle file(CreateFileW(splash_feedback_path, DELETE | FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                           nullptr));
    if (file && is_made_file(file.get())) {
        paths::delete_open_file(file.get());
    }
}

} // namespace

void create_splash_feedback_file() {
    // The child computes the same name from the environment it inherits ({PID} is the
    // bootstrap's id through MORLIX_ONEFILE_PARENT) and deletes the file when ready.
    static constexpr auto spec =
        onefile::format::widen<wchar_t>(onefile::format::splash_feedback_spec);
    if (!paths::expand_path_spec(splash_feedback_path, spec.units, paths::path_capacity)) {
        return;
    }
    // Created empty and closed at once: the file's existence is the whole message. The name
    // is predictable and the folder shared with everything the user runs, so the file is made
    // new beside it and put in place of whatever is there: a stale file of an earlier process
    // with the same id, or a link, which is replaced and never written through.
    bootstrap::FileHandle file(paths::create_file_beside(splash_feedback_path));
    if (file) {
        if (paths::move_open_file(file.get(), splash_feedback_path) &&
            GetFileInformationByHandle(file.get(), &made_file)) {
            atexit(remove_splash_feedback_file);
        } else {
            paths::delete_open_file(file.get());
        }
    }
    // Pending even when the file could not be made: the first poll then finds it gone
    // and ends the polling instead of waiting for a deletion that cannot come.
    splash_feedback_pending = true;
}

bool poll_splash_feedback() {
    if (!splash_feedback_pending) {
        return true;
    }
    if (GetFileAttributesW(splash_feedback_path) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    destroy_splash_window();
    splash_feedback_pending = false;
    return true;
}

} // namespace splash
