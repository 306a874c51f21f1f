#include "splash/feedback.h"

#include "bootstrap/handles.h"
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
    static constexpr auto spec =
        onefile::format::widen<wchar_t>(onefile::format::splash_feedback_spec);
    if (!paths::expand_path_spec(splash_feedback_path, spec.units, paths::path_capacity)) {
        return;
    }
    // Created empty and closed at once: the file's existence is the whole message.
    bootstrap::FileHandle file(CreateFileW(splash_feedback_path, GENERIC_WRITE, FILE_SHARE_WRITE,
                                           nullptr, CREATE_ALWAYS, 0, nullptr));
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

} // namespace splash
