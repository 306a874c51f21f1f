// Test programs link the bootstrap runtime without an attached payload of their own; the
// tests hand their containers to the stream reader directly.
#include "payload/attached.h"

namespace payload {

const AttachedData& attached() {
    static const AttachedData none = {nullptr, 0, nullptr, 0, L"", 0, 0};
    return none;
}

} // namespace payload
