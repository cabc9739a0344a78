#pragma once

#include <vector>

namespace veltrik {

// Frame times over a sliding window (seconds on the caller's clock). A frame exactly one window
// old is already outside it.
struct RollingFPS {
    double window = 0;
    std::vector<double> timestamps; // oldest first

    explicit RollingFPS(double window) : window(window) {}

    // Appends a finite time and prunes at it; other times are ignored.
    void record(double time);
    // Drops the leading frames up to the first one inside the window ending at now; all of them
    // when the window is not positive. A time that is not finite changes nothing.
    void prune(double now);
    // The frames t with now - window < t <= now, per second; 0 for a window that is not positive
    // or a time that is not finite.
    double rate(double now) const;

    bool operator==(const RollingFPS&) const = default;
};

} // namespace veltrik
