#pragma once
#include <windows.h>

namespace bootstrap {

DWORD run_bootstrap();

} // namespace bootstrap
