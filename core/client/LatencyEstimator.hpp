#pragma once

#include <optional>

namespace veltrik {

// An exponentially weighted average of send-to-answer delays, one send outstanding at a time.
struct LatencyEstimator {
    double alpha = 0; // weight of a new sample, used within [0.0001, 1]
    std::optional<double> estimate;
    std::optional<double> pendingSentAt;

    explicit LatencyEstimator(double alpha) : alpha(alpha) {}

    // The weight actually used: alpha limited to [0.0001, 1] (0.0001 for a NaN).
    double effectiveAlpha() const;
    // Starts a sample at a finite time unless one is pending already.
    void markSent(double time);
    // Completes the pending sample: its delay, or none when nothing is pending, the time is not
    // finite (the send stays pending) or the delay is negative or not finite (it does not).
    std::optional<double> receive(double time);

    bool operator==(const LatencyEstimator&) const = default;
};

} // namespace veltrik
