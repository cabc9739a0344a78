#pragma once

#include "core/base/Geometry.hpp"

#include <optional>

namespace veltrik {

// Turns finger travel (view points) into whole scroll-wheel steps, carrying what is left over.
struct ScrollAccumulator {
    static constexpr double defaultPixelsPerWheelStep = 2.5;

    double sensitivity;
    bool naturalScroll; // inverts the sensitivity's sign
    double pixelsPerWheelStep;

    ScrollAccumulator(double sensitivity, bool naturalScroll, double pixelsPerWheelStep)
        : sensitivity(sensitivity), naturalScroll(naturalScroll), pixelsPerWheelStep(pixelsPerWheelStep) {}

    // Scaled travel not yet sent, per axis, with the sign of that travel.
    Point remainder() const { return remainder_; }
    void reset() { remainder_ = Point::zero(); }

    // The whole steps to send now, or nothing. Invalid numbers leave the remainder as it was.
    std::optional<Point> add(double dx, double dy);

    bool operator==(const ScrollAccumulator&) const = default;

private:
    Point remainder_;
};

} // namespace veltrik
