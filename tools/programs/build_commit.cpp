#include "tools/programs/build_commit.h"

// Generated at every build: ONEFILE_COMMIT.
#include <onefile_commit.h>

namespace tools {

std::string_view build_commit() {
    return ONEFILE_COMMIT;
}

} // namespace tools
