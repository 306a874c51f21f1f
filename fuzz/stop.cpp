// The reader's way out, for the host: instead of ending the process, the message is thrown
// to the fuzz target, which checks it and goes on with the next input.
#include "fuzz/stop.h"

#include "base/report.h"
#include "payload/attached.h"

namespace base {

void stop_with_message(const char* text) {
    throw fuzz::Stopped{text};
}

void stop_out_of_memory() {
    throw fuzz::Stopped{"Error, couldn't allocate memory."};
}

} // namespace base

// The attached payload is not used: every input is opened as a container of its own.
namespace payload {

const AttachedData& attached() {
    static const AttachedData none = {nullptr, 0, nullptr, 0, L""};
    return none;
}

} // namespace payload
