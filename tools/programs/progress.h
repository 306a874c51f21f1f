#pragma once
// A one-line progress bar on standard error: bytes done of the total, rate, time left.
#include "tools/archive/pack.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tools {

// "1.5 GiB" and the like.
std::string format_bytes(double bytes);

class ProgressBar {
  public:
    // Draws nothing unless shown.
    ProgressBar(std::uint64_t total, bool shown);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Bytes done so far, of the total.
    void update(std::uint64_t bytes_done);

  private:
    void draw();

    std::uint64_t total;
    std::uint64_t done = 0;
    bool shown;
    bool drawn = false;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last_draw;
};

// pack_tree with a bar on standard error while it compresses, when that is a terminal and
// the bar is wanted; the bar is gone from the terminal when this returns or throws.
PackSummary pack_with_progress(PackOptions options, bool wanted);

} // namespace tools
