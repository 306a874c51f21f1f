#pragma once
// The commit the programs were built from, for --version.
#include <string_view>

namespace tools {

// A short commit name, with "-modified" when tracked files differed from it; empty when the
// sources were not a git work tree.
std::string_view build_commit();

} // namespace tools
