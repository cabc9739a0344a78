#pragma once

#include "core/base/Geometry.hpp"

#include <cstdint>
#include <vector>

namespace veltrik {

// How the edge snapper probes; the controller supplies every value.
struct EdgeSnapConfiguration {
    double radius;           // points: how far from the origin the probes reach
    double ringStep;         // points: spacing of the probe rings
    double probeInterval;    // s: least time between two probes
    double maxProbeDuration; // s: probing ends after this time
    double assumedLatency;   // s: expected delay between a move and its feedback
    double settle;           // s: extra waiting after the last probe
    std::int64_t maxConfirmAttempts; // candidate probes tried at most
    double maxLatency;       // s: how long to wait for feedback after a move

    // Rings of axis probes out to the radius, then diagonal rings out to 1.2 times it; none when
    // the radius or the step is not a positive finite number.
    std::vector<Point> probeOffsets() const;

    // The configuration for a measured link latency, clamped into 4 ms to 0.2 s (infinities to
    // the nearer end); a latency that is no number (NaN) changes nothing.
    EdgeSnapConfiguration tuned(double latency) const;

    bool operator==(const EdgeSnapConfiguration&) const = default;
};

} // namespace veltrik
