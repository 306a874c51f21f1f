#include "base/error_dialog.h"

#include "base/libraries.h"

#include <windows.h>

namespace base {

void show_error_dialog(const wchar_t* text, const wchar_t* title) {
    // The window library is loaded only for the box: a start that shows none never loads it.
    decltype(&::MessageBoxW) message_box;
    if (!find_function(system_library(L"user32.dll"), "MessageBoxW", message_box)) {
        return;
    }
    // Topmost, so that it shows above a splash window that is still up.
    message_box(nullptr, text, title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

} // namespace base
