/*
 * Shows how far packing has come on one terminal line that is drawn over itself.
 * pack_with_progress hooks a callback into pack_tree; each call passes the byte count to
 * ProgressBar::update, which redraws at most once per interval. The bar's destructor erases the
 * line, so its lifetime decides when the terminal is clean again.
 */
#include "tools/programs/progress.h"

#include "tools/base/platform.h"

#include <cstdio>
#include <optional>

namespace tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto redraw_interval = std::chrono::milliseconds(100);

// Rounds to the nearest second: 59.6 gives 1:00 and 3725.4 gives 1:02:05.
std::string format_duration(double seconds) {
    auto whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

} // namespace

std::string format_bytes(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Stops at TiB, the last unit, however large the value. 1536 is divided once and gives 1.5
    // KiB.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// Setting last_draw to the start delays the first drawing by one interval, so a very short job
// shows no bar.
ProgressBar::ProgressBar(std::uint64_t total, bool shown)
    : total(total), shown(shown), start(Clock::now()), last_draw(start) {}

ProgressBar::~ProgressBar() {
    if (drawn) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void ProgressBar::update(std::uint64_t bytes_done) {
    // The clamp keeps total - done in draw from wrapping around, as both are unsigned.
    done = bytes_done < total ? bytes_done : total;
    if (shown && Clock::now() - last_draw >= redraw_interval) {
        draw();
    }
}

void ProgressBar::draw() {
    last_draw = Clock::now();
    double seconds = std::chrono::duration<double>(last_draw - start).count();
    // An empty job counts as complete, which avoids dividing by zero. With 300 of 1200 MiB done
    // after 10 seconds, the rate is 30 MiB/s, 0:30 is left, and a width of 40 gets 10 marks and 30
    // dots.
    double fraction = total == 0 ? 1.0 : static_cast<double>(done) / total;
    double rate = seconds > 0 ? done / seconds : 0;
    std::string left = rate > 0 ? format_duration((total - done) / rate) + " left" : "";
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%3.0f%%  %s / %s  %s/s  %s", fraction * 100,
                  format_bytes(done).c_str(), format_bytes(total).c_str(),
                  format_bytes(rate).c_str(), left.c_str());
    // The bar keeps one width while the numbers beside it change theirs.
    int columns = terminal_columns();
    // A line that wrapped could not be overwritten, because \r returns only to the start of the
    // current row. Narrow terminals therefore get the numbers alone.
    int width = columns >= 110 ? 40 : columns >= 90 ? 20 : 0;
    std::string line;
    if (width > 0) {
        int filled = static_cast<int>(fraction * width);
        line.append(1, '[').append(filled, '#').append(width - filled, '.').append("] ");
    }
    std::fprintf(stderr, "\r%s%s\033[K", line.c_str(), numbers);
    std::fflush(stderr);
    drawn = true;
}

PackSummary pack_with_progress(PackOptions options, bool wanted) {
    std::optional<ProgressBar> bar;
    options.on_progress = [&](std::uint64_t done, std::uint64_t total) {
        // The total is first known in this callback, so the bar and its clock start here.
        if (!bar) {
            bar.emplace(total, wanted && stderr_is_terminal());
        }
        bar->update(done);
    };
    return pack_tree(options);
}

} // namespace tools
