/*
 * Feeds each received frame to three meters and reads them out together.
 */
#include "core/client/SessionStats.hpp"

#include <cmath>

namespace veltrik {

void SessionStats::frameReceived(std::int64_t bytes, double time) {
    // Tested first, so a bad time leaves all three untouched.
    if (!std::isfinite(time)) return;
    fps.record(time);
    bandwidth.record(bytes, time);
    latency.receive(time);
}

StatsSnapshot SessionStats::snapshot(double now) const {
    return {fps.rate(now), displayLatency ? displayLatency : latency.estimate, bandwidth.rate(now)};
}

} // namespace veltrik
