#pragma once

#include "core/client/BandwidthMeter.hpp"
#include "core/client/LatencyEstimator.hpp"
#include "core/client/RollingFPS.hpp"
#include "core/client/StatsSnapshot.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace veltrik {

// The live figures of a session, fed once per received frame.
struct SessionStats {
    RollingFPS fps;
    LatencyEstimator latency;
    BandwidthMeter bandwidth;
    // Shown instead of the estimate when set.
    std::optional<double> displayLatency;

    SessionStats(RollingFPS fps, LatencyEstimator latency, BandwidthMeter bandwidth)
        : fps(std::move(fps)), latency(latency), bandwidth(std::move(bandwidth)) {}

    void markSent(double time) { latency.markSent(time); }
    // At a finite time: counts the frame, its bytes when not negative, and completes a pending
    // latency sample. Nothing at any other time.
    void frameReceived(std::int64_t bytes, double time);
    StatsSnapshot snapshot(double now) const;

    bool operator==(const SessionStats&) const = default;
};

} // namespace veltrik
