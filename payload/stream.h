#pragma once
// Decompressing reader over the attached payload: exact byte counts out of one fixed
// output window, straight from the mapped image.
#include <cstdint>

namespace payload {

// Checks the header, allocates the window and the decompression context; ends the
// process on failure.
void open_payload_stream();
// The same over any container in memory (the attached payload is one such container).
void open_payload_stream(const unsigned char* bytes, uint64_t length);
// Delivers exactly count bytes in stream order or ends the process.
void read_payload_bytes(void* destination, uint64_t count);
void close_payload_stream();

// Ends the process with the message for data that cannot be decoded, once the hook (if one
// is set) has run: work still under way on earlier data may have a failure to report first.
[[noreturn]] void stop_decoding();
void set_decoding_failure_hook(void (*hook)());

} // namespace payload
