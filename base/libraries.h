#pragma once
// System libraries that a start loads only when it uses them, from the system folder alone.
// The image imports the kernel and the C runtime; the window, drawing, COM and shell
// libraries cost every start that loads them, and a start without a splash needs none of
// the first three.
#include <windows.h>

namespace base {

// The library of that name from the system folder; null when it cannot be loaded. It stays
// loaded until the process ends.
HMODULE system_library(const wchar_t* name);
// The same by its full path in the system folder, for systems that refuse the loader's
// search flags (Windows 7 and Vista without the loader update).
HMODULE library_from_system_folder(const wchar_t* name);

// Sets function to the library's function of that name, declared as decltype(&::Name);
// false, with function null, when the library or the function is missing.
template <class Function>
bool find_function(HMODULE library, const char* name, Function& function) {
    function =
        library ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)))
                : nullptr;
    return function != nullptr;
}

} // namespace base
