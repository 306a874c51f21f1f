#pragma once
#include <string>

namespace fuzz {

// What stop_with_message would have printed before ending the process.
struct Stopped {
    std::string message;
};

} // namespace fuzz
