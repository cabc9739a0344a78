/*
 * Keeps timed byte counts and averages them over a sliding window. Recording appends and prunes,
 * while rate only reads and checks the times again, so it needs no prune first.
 */
#include "core/client/BandwidthMeter.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

void BandwidthMeter::record(std::int64_t bytes, double time) {
    if (bytes < 0 || !std::isfinite(time)) return;
    samples_.push_back({time, bytes});
    prune(time);
}

void BandwidthMeter::prune(double now) {
    if (!(window > 0)) {
        samples_.clear();
        return;
    }
    if (!std::isfinite(now)) return;
    const double edge = now - window;
    // Stops at the first sample still inside the window; whatever follows it is kept.
    const auto first =
        std::find_if(samples_.begin(), samples_.end(), [edge](const Sample& s) { return s.time >= edge; });
    samples_.erase(samples_.begin(), first);
}

double BandwidthMeter::rate(double now) const {
    if (!(window > 0) || !std::isfinite(now)) return 0;
    const double edge = now - window;
    // Summed as a double: no count can overflow it.
    double total = 0;
    for (const auto& s : samples_)
        if (edge <= s.time && s.time <= now) total += double(s.bytes);
    // Divides by the full window however few samples it holds: 1000 bytes over 2 seconds give 500.
    return total / window;
}

} // namespace veltrik
