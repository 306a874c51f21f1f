#pragma once
// How far a start's writing has come, for the splash window's bar. The unpacking threads add
// to the counters and the window's thread reads them: an atomic add for each piece written
// is all it costs.
#include <cstdint>

namespace payload {

struct WriteProgress {
    // Work done of work in all: bytes written of the bytes the entry index found to need
    // writing, or, without the index, bytes of the payload decoded of its length. A total of
    // 0: nothing is known to need writing.
    uint64_t done;
    uint64_t total;
};

WriteProgress write_progress();
// An entry that needs writing, as its check found it, and bytes of content written.
void add_bytes_to_write(uint64_t count);
void add_bytes_written(uint64_t count);
// Without the index: a first file is written, so the payload's decoding measures the work.
void measure_by_decoding();
// Bytes of the payload that the decoder has consumed, of its length.
void set_bytes_decoded(uint64_t count, uint64_t length);

} // namespace payload
