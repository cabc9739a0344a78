/*
 * Maps points between view and framebuffer by one offset and one scale: viewPoint scales and then
 * shifts, framebufferPoint takes the shift off before dividing.
 */
#include "core/client/CoordinateTransform.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {
double clampCoordinate(double v, double side) {
    // A side of 1920 gives 1919; a side that is NaN fails the comparison and gives 0.
    const double upper = side - 1 > 0 ? side - 1 : 0;
    if (std::isnan(v)) return 0;
    return std::min(std::max(v, 0.0), upper);
}
} // namespace

Point CoordinateTransform::viewPoint(Point p) const {
    return {contentOrigin.x + p.x * displayScale, contentOrigin.y + p.y * displayScale};
}

Point CoordinateTransform::framebufferPoint(Point p) const {
    // Written as a negation so that a NaN scale is caught as well as zero, before the division.
    if (!(displayScale > 0)) return Point::zero();
    return {(p.x - contentOrigin.x) / displayScale, (p.y - contentOrigin.y) / displayScale};
}

Point CoordinateTransform::clampedFramebufferPoint(Point p) const { return clamp(framebufferPoint(p), framebufferSize); }

Point CoordinateTransform::clamp(Point p, Size size) {
    return {clampCoordinate(p.x, size.width), clampCoordinate(p.y, size.height)};
}

bool CoordinateTransform::contains(Point p) const {
    return contentOrigin.x <= p.x && p.x <= contentOrigin.x + framebufferSize.width * displayScale &&
           contentOrigin.y <= p.y && p.y <= contentOrigin.y + framebufferSize.height * displayScale;
}

} // namespace veltrik
