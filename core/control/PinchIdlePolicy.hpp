#pragma once

#include <optional>

namespace veltrik {

// Ends the pinch-resize mode after a quiet period.
struct PinchIdlePolicy {
    static constexpr double defaultTimeout = 30;

    double timeout = defaultTimeout; // seconds
    std::optional<double> lastActivity;

    // Records activity at a finite time; returns when the mode becomes idle (now + timeout).
    double noteActivity(double now);
    // At least timeout after the last activity; never without one.
    bool isIdle(double now) const;

    bool operator==(const PinchIdlePolicy&) const = default;
};

} // namespace veltrik
