#include "bootstrap/main_sequence.h"

#include <cstdlib>
#include <windows.h>

namespace {

constexpr IMAGE_LOAD_CONFIG_DIRECTORY64 load_configuration() {
    IMAGE_LOAD_CONFIG_DIRECTORY64 configuration{};
    configuration.Size = sizeof configuration;
    return configuration;
}

// The image's load configuration, alone in a section of its own where the image writer
// finds it, points the image's headers at it and sets its dependent load flags: the loader
// reads it before any code of the image runs, so it must be constant data in the file.
[[gnu::section(".ldcfg"),
  gnu::used]] constinit const IMAGE_LOAD_CONFIG_DIRECTORY64 image_load_configuration =
    load_configuration();

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // A GUI program's runtime reports failed assertions in a message box that waits for a
    // click; an unattended start must end instead, with the report on standard error.
    _set_error_mode(_OUT_TO_STDERR);
    return static_cast<int>(bootstrap::run_bootstrap());
}
