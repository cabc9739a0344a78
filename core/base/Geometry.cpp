/*
 * Straight-line distances from a point to another point or to a rectangle.
 */
#include "core/base/Geometry.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

double Point::distance(Point other) const {
    const double dx = x - other.x, dy = y - other.y;
    return std::sqrt(dx * dx + dy * dy);
}

double Rect::distance(Point p) const {
    // Left of the rectangle the first term is positive, right of it the second; between the edges
    // 0.0 wins.
    const double dx = std::max({origin.x - p.x, p.x - maxX(), 0.0});
    const double dy = std::max({origin.y - p.y, p.y - maxY(), 0.0});
    return std::sqrt(dx * dx + dy * dy);
}

} // namespace veltrik
