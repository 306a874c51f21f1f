#include "splash/feedback.h"

#include "paths/expand.h"
#include "splash/window.h"

#include <shlwapi.h>
#include <windows.h>

namespace splash {
namespace {

wchar_t splash_feedback_path[paths::path_capacity];
bool splash_feedback_pending = false;

} // namespace

void create_splash_feedback_file() {
    // The child computes the same name from the environment it inherits ({PID} is the
    // bootstrap's id through MORLIX_ONEFILE_PARENT) and deletes the file when ready.
    if (!paths::expand_path_spec(splash_feedback_path, L"{TEMP}\\onefile_{PID}_splash_feedback.tmp",
                                 paths::path_capacity)) {
        return;
    }
    HANDLE file = CreateFileW(splash_feedback_path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    // Pending even when the file could not be made: the first poll then finds it gone
    // and ends the polling instead of waiting for a deletion that cannot come.
    splash_feedback_pending = true;
}

bool poll_splash_feedback() {
    if (!splash_feedback_pending) {
        return true;
    }
    if (PathFileExistsW(splash_feedback_path)) {
        return false;
    }
    if (splash_window) {
        DestroyWindow(splash_window);
        splash_window = nullptr;
    }
    splash_feedback_pending = false;
    return true;
}

const wchar_t* splash_feedback_file_path() {
    return splash_feedback_path;
}

} // namespace splash
