#include "core/client/EdgeSnapConfiguration.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {
// Far beyond any real radius over step; it only keeps absurd values from exhausting memory.
constexpr std::int64_t maxRings = 4096;
} // namespace

std::vector<Point> EdgeSnapConfiguration::probeOffsets() const {
    std::vector<Point> out;
    if (!(radius > 0) || !(ringStep > 0) || !std::isfinite(radius) || !std::isfinite(ringStep)) return out;
    // Each axis ring's distance is computed from its index, so a step far smaller than the radius
    // still advances.
    for (std::int64_t i = 0; i < maxRings; ++i) {
        const double d = ringStep + double(i) * ringStep;
        if (!(d <= radius + 0.001)) break;
        out.insert(out.end(), {{d, 0}, {-d, 0}, {0, d}, {0, -d}});
    }
    // Diagonal rings grow by adding the step each time (not start + i × step: the last bits
    // differ); a step too small to change the distance ends them.
    double d = ringStep + 1;
    for (std::int64_t i = 0; i < maxRings; ++i) {
        if (!(d * std::sqrt(2.0) <= radius * 1.2 + 0.001)) break;
        out.insert(out.end(), {{d, d}, {-d, -d}, {d, -d}, {-d, d}});
        const double next = d + ringStep;
        if (next == d) break;
        d = next;
    }
    return out;
}

EdgeSnapConfiguration EdgeSnapConfiguration::tuned(double latency) const {
    // Infinities clamp like any other number; only NaN has no place in the range.
    if (std::isnan(latency)) return *this;
    const double l = std::clamp(latency, 0.004, 0.2);
    EdgeSnapConfiguration out = *this;
    out.assumedLatency = l;
    out.maxConfirmAttempts = 4;
    out.maxLatency = std::clamp(1.6 * l + 0.025, 0.04, 0.25);
    return out;
}

} // namespace veltrik
