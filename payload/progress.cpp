/*
 * Relaxed atomic counters that are added to or stored as the work goes on, and that write_progress
 * reads as one of two done and total pairs, chosen by by_decoding.
 */
#include "payload/progress.h"

#include <atomic>

namespace payload {
namespace {

std::atomic<uint64_t> bytes_to_write{0};
std::atomic<uint64_t> bytes_written{0};
std::atomic<bool> by_decoding{false};
std::atomic<uint64_t> bytes_decoded{0};
std::atomic<uint64_t> payload_length{0};

} // namespace

WriteProgress write_progress() {
    // The loads are separate, so a pair may mix two moments.
    if (by_decoding.load(std::memory_order_relaxed)) {
        return {bytes_decoded.load(std::memory_order_relaxed),
                payload_length.load(std::memory_order_relaxed)};
    }
    return {bytes_written.load(std::memory_order_relaxed),
            bytes_to_write.load(std::memory_order_relaxed)};
}

void add_bytes_to_write(uint64_t count) {
    bytes_to_write.fetch_add(count, std::memory_order_relaxed);
}

void add_bytes_written(uint64_t count) {
    bytes_written.fetch_add(count, std::memory_order_relaxed);
}

// Nothing here clears the flag, so from then on write_progress leaves the written counts out.
void measure_by_decoding() {
    by_decoding.store(true, std::memory_order_relaxed);
}

void set_bytes_decoded(uint64_t count, uint64_t length) {
    bytes_decoded.store(count, std::memory_order_relaxed);
    payload_length.store(length, std::memory_order_relaxed);
}

} // namespace payload
