#pragma once
#include <windows.h>

// The built-in target directory spec, placed in the image by onefile-build.
extern "C" const wchar_t target_directory_spec[];

namespace bootstrap {

DWORD run_bootstrap();

} // namespace bootstrap
