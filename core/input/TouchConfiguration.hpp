#pragma once

namespace veltrik {

// Thresholds of the touch gesture engine. Times in seconds, distances in view points, speeds in
// view points per second. The controller chooses every value; there are no built-in ones.
struct TouchConfiguration {
    double tapMaxDuration;
    double tapMovementTolerance;
    double doubleTapInterval;
    double doubleTapRadius;
    double tapDragWindow;
    double tapDragRadius;
    double simultaneousTouchWindow;
    double twoFingerTapMaxDuration;
    double pinchThreshold;
    double scrollThreshold;
    double pointerOffset;
    double dragPressGuard;
    double scrollAccelerationStart;
    double scrollAccelerationRange;
    double maxScrollGain;
    bool momentumEnabled;
    double momentumMinSpeed;
    double momentumTimeConstant; // below 0.05 counts as 0.05
    double momentumStopSpeed;
    double momentumMaxDuration;

    TouchConfiguration(double tapMaxDuration, double tapMovementTolerance, double doubleTapInterval,
                       double doubleTapRadius, double tapDragWindow, double tapDragRadius,
                       double simultaneousTouchWindow, double twoFingerTapMaxDuration, double pinchThreshold,
                       double scrollThreshold, double pointerOffset, double dragPressGuard,
                       double scrollAccelerationStart, double scrollAccelerationRange, double maxScrollGain,
                       bool momentumEnabled, double momentumMinSpeed, double momentumTimeConstant,
                       double momentumStopSpeed, double momentumMaxDuration)
        : tapMaxDuration(tapMaxDuration), tapMovementTolerance(tapMovementTolerance),
          doubleTapInterval(doubleTapInterval), doubleTapRadius(doubleTapRadius), tapDragWindow(tapDragWindow),
          tapDragRadius(tapDragRadius), simultaneousTouchWindow(simultaneousTouchWindow),
          twoFingerTapMaxDuration(twoFingerTapMaxDuration), pinchThreshold(pinchThreshold),
          scrollThreshold(scrollThreshold), pointerOffset(pointerOffset), dragPressGuard(dragPressGuard),
          scrollAccelerationStart(scrollAccelerationStart), scrollAccelerationRange(scrollAccelerationRange),
          maxScrollGain(maxScrollGain), momentumEnabled(momentumEnabled), momentumMinSpeed(momentumMinSpeed),
          momentumTimeConstant(momentumTimeConstant), momentumStopSpeed(momentumStopSpeed),
          momentumMaxDuration(momentumMaxDuration) {}

    // The factor scroll travel is multiplied by at this speed: 1 up to the start, rising by 1 per
    // range above it, capped at maxScrollGain, never below 1.
    double scrollGain(double speed) const;

    bool operator==(const TouchConfiguration&) const = default;
};

} // namespace veltrik
