#include "tools/base/version.h"

namespace tools {

// ONEFILE_VERSION comes from the CMake project's version, for this file alone, so that a
// new version recompiles nothing else.
std::string_view toolkit_version() {
    return ONEFILE_VERSION;
}

} // namespace tools
