#include "bootstrap/main_sequence.h"

#include <cstdlib>
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // A GUI program's runtime reports failed assertions in a message box that waits for a
    // click; an unattended start must end instead, with the report on standard error.
    _set_error_mode(_OUT_TO_STDERR);
    return static_cast<int>(bootstrap::run_bootstrap());
}
