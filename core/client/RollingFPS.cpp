/*
 * Keeps recent frame times and derives a rate by counting those inside the window.
 */
#include "core/client/RollingFPS.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

void RollingFPS::record(double time) {
    if (!std::isfinite(time)) return;
    timestamps.push_back(time);
    // Pruning on every accepted frame keeps the list from growing with the session.
    prune(time);
}

void RollingFPS::prune(double now) {
    if (!(window > 0)) {
        timestamps.clear();
        return;
    }
    if (!std::isfinite(now)) return;
    const double edge = now - window;
    // The scan stops at the first newer frame, so it relies on oldest-first order. With window 1
    // at time 10, a frame at 9 goes.
    const auto first = std::find_if(timestamps.begin(), timestamps.end(), [edge](double t) { return t > edge; });
    timestamps.erase(timestamps.begin(), first);
}

double RollingFPS::rate(double now) const {
    if (!(window > 0) || !std::isfinite(now)) return 0;
    const double edge = now - window;
    const auto count = std::count_if(timestamps.begin(), timestamps.end(),
                                     [edge, now](double t) { return edge < t && t <= now; });
    return double(count) / window;
}

} // namespace veltrik
