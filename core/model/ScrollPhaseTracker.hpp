#pragma once

#include <optional>

namespace veltrik {

// Cuts a stream of scroll events into gestures separated by pauses longer than `idleGap`.
struct ScrollPhaseTracker {
    double idleGap;
    std::optional<double> lastEvent;

    explicit ScrollPhaseTracker(double idleGap) : idleGap(idleGap) {}

    // Records a scroll event; true when it continues the running gesture.
    bool note(double time) {
        const bool continuing = lastEvent && time - *lastEvent <= idleGap;
        lastEvent = time;
        return continuing;
    }
    // True exactly once after the gesture has been idle for longer than idleGap; ends it.
    bool endIfIdle(double now) {
        if (!lastEvent) return false;
        if (idleGap < now - *lastEvent) {
            lastEvent.reset();
            return true;
        }
        return false;
    }
    bool isActive() const { return lastEvent.has_value(); }
};

} // namespace veltrik
