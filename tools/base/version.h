#pragma once
// The toolkit's version, the project's: the programs print it, and every executable the
// toolkit writes records it.
#include <string_view>

namespace tools {

std::string_view toolkit_version();

} // namespace tools
