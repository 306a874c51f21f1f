/*
 * Loads a library, given by bare name, from the system folder alone; null on failure.
 */
#include "bootstrap/libraries.h"

namespace bootstrap {

HMODULE system_library(const wchar_t* name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

} // namespace bootstrap
