#pragma once

#include "core/base/Geometry.hpp"

namespace veltrik {

// Converts between video pixels of the current stream and global display points.
struct HelperDisplayMapping {
    Size videoSize;
    Point displayOrigin;
    Size displaySize;

    // Video pixels to display points, clamped into the last video pixel.
    Point displayPoint(double x, double y) const;
    // Display points to video pixels, unclamped.
    Point videoPoint(Point p) const;
    // The even-sided, never upscaled video size for a display; a limit of 0 or less limits nothing.
    static Size fittedVideoSize(double displayWidth, double displayHeight, double maxWidth, double maxHeight);

    bool operator==(const HelperDisplayMapping&) const = default;
};

} // namespace veltrik
