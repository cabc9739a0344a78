#pragma once

#include "core/base/Geometry.hpp"

namespace veltrik {

// Where the framebuffer's picture (video pixels) lies in the controller's view (points) and at
// what scale, for one moment.
struct CoordinateTransform {
    Size viewSize;
    Size framebufferSize;
    Point contentOrigin;  // the view point of the framebuffer's top-left corner
    double displayScale = 0; // view points per framebuffer pixel

    Size contentSize() const { return {framebufferSize.width * displayScale, framebufferSize.height * displayScale}; }
    Point viewPoint(Point framebuffer) const;
    // Not clamped; (0, 0) when the scale is not positive.
    Point framebufferPoint(Point view) const;
    Point clampedFramebufferPoint(Point view) const;
    // Each coordinate into 0 ... side - 1 (0 for a side of 1 or less, or a coordinate that is not
    // a number), so the point lies on a pixel of the framebuffer.
    static Point clamp(Point p, Size size);
    // The picture's edges count as inside.
    bool contains(Point view) const;

    bool operator==(const CoordinateTransform&) const = default;
};

} // namespace veltrik
