#pragma once

#include "core/base/Geometry.hpp"
#include "core/model/HelperInputEvent.hpp"

#include <limits>
#include <optional>

namespace veltrik {

// Counts double, triple, ... clicks: presses of one button within `interval` seconds of each
// other and within `slop` on each axis.
struct ClickCounter {
    double interval;
    double slop;
    std::optional<HelperMouseButton> lastButton;
    double lastTime = -std::numeric_limits<double>::infinity();
    Point lastPoint;
    long count = 0;

    ClickCounter(double interval, double slop) : interval(interval), slop(slop) {}

    // The click count of this press: 1 for a single click, 2 for a double click, ...
    long registerPress(HelperMouseButton button, double x, double y, double time);
};

} // namespace veltrik
