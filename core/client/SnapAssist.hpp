#pragma once

#include "core/base/Geometry.hpp"

#include <span>

namespace veltrik {

// Pulls a point onto the centre of the nearest target within a radius (in the points' own units).
struct SnapAssist {
    double radius = 0;
    bool enabled = false;

    // The centre of the target whose centre is nearest, among those at most `radius` away (the
    // first of equally near ones); the point itself when none is, when disabled, or when the
    // radius is negative or not finite.
    Point snap(Point point, std::span<const Rect> targets) const;

    bool operator==(const SnapAssist&) const = default;
};

} // namespace veltrik
