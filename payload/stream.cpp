#include "payload/stream.h"

#include "base/report.h"
#include "payload/attached.h"
#include "payload/progress.h"

#include <cstdlib>
#include <cstring>
#include <zstd.h>

namespace payload {
namespace {

constexpr size_t window_capacity = 131072;

ZSTD_inBuffer payload_input;
ZSTD_DCtx* payload_context;
// Between requests: size is the end of the decoded bytes, pos the next byte to hand out.
ZSTD_outBuffer payload_window;
// Whether the last decompression call filled the whole window: only then may the library
// still hold output once all compressed input is consumed. The flag outlives the request
// that made the call, since that output may be asked for by any later request.
bool window_was_full = false;

void (*decoding_failure_hook)() = nullptr;

} // namespace

void stop_decoding() {
    if (decoding_failure_hook) {
        decoding_failure_hook();
    }
    base::stop_with_message("Error, couldn't decode attached data.");
}

void set_decoding_failure_hook(void (*hook)()) {
    decoding_failure_hook = hook;
}

void open_payload_stream() {
    const AttachedData& data = attached();
    open_payload_stream(data.payload_bytes, data.payload_length);
}

void open_payload_stream(const unsigned char* bytes, uint64_t length) {
    // All three header bytes decide together, before anything is allocated.
    bool header_ok = length >= 3;
    header_ok = header_ok && bytes[0] == 'Q';
    header_ok = header_ok && bytes[1] == 'Z';
    header_ok = header_ok && bytes[2] == 'Y';
    if (!header_ok) {
        base::stop_with_message("Error, couldn't find attached data header.");
    }
    void* window = malloc(window_capacity);
    if (!window) {
        base::stop_out_of_memory();
    }
    payload_context = ZSTD_createDCtx();
    if (!payload_context) {
        base::stop_out_of_memory();
    }
    payload_window = {window, 0, 0};
    window_was_full = false;
    payload_input = {bytes + 3, static_cast<size_t>(length - 3), 0};
}

void read_payload_bytes(void* destination, uint64_t count) {
    auto* out = static_cast<unsigned char*>(destination);
    for (;;) {
        size_t available = payload_window.size - payload_window.pos;
        if (available > 0) {
            size_t k = available < count ? available : static_cast<size_t>(count);
            memcpy(out, static_cast<unsigned char*>(payload_window.dst) + payload_window.pos, k);
            payload_window.pos += k;
            out += k;
            count -= k;
            if (count == 0) {
                return;
            }
            continue;
        }
        if (payload_input.pos >= payload_input.size && !window_was_full) {
            stop_decoding();
        }
        payload_window.size = window_capacity;
        payload_window.pos = 0;
        if (ZSTD_isError(ZSTD_decompressStream(payload_context, &payload_window, &payload_input))) {
            stop_decoding();
        }
        set_bytes_decoded(payload_input.pos, payload_input.size);
        size_t produced = payload_window.pos;
        window_was_full = produced == window_capacity;
        payload_window.size = produced;
        payload_window.pos = 0;
    }
}

void close_payload_stream() {
    ZSTD_freeDCtx(payload_context);
    payload_context = nullptr;
    free(payload_window.dst);
    payload_window = {nullptr, 0, 0};
}

} // namespace payload
