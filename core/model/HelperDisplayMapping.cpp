/*
 * Scales points between the video stream and the display by the ratio of their sizes, shifted by
 * the display's origin, and picks a video size that fits given limits.
 */
#include "core/model/HelperDisplayMapping.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

Point HelperDisplayMapping::displayPoint(double x, double y) const {
    // Written as !(x > 0) so that a NaN size is caught as well as 0, before the division below.
    if (!(videoSize.width > 0) || !(videoSize.height > 0)) return displayOrigin;
    // Written out rather than std::clamp so a NaN coordinate stays NaN.
    auto clamp = [](double v, double hi) {
        double c = v < 0 ? 0 : v;
        return c > hi ? hi : c;
    };
    // With 1920 video pixels over 960 points, x = 5000 becomes 1919 and lands 959.5 points from
    // the origin, still inside the display.
    const double cx = clamp(x, videoSize.width - 1);
    const double cy = clamp(y, videoSize.height - 1);
    return {displayOrigin.x + cx * displaySize.width / videoSize.width,
            displayOrigin.y + cy * displaySize.height / videoSize.height};
}

Point HelperDisplayMapping::videoPoint(Point p) const {
    if (!(displaySize.width > 0) || !(displaySize.height > 0)) return {0, 0};
    return {(p.x - displayOrigin.x) * videoSize.width / displaySize.width,
            (p.y - displayOrigin.y) * videoSize.height / displaySize.height};
}

Size HelperDisplayMapping::fittedVideoSize(double displayWidth, double displayHeight, double maxWidth,
                                           double maxHeight) {
    // A display that is not finite cannot be fitted; callers turn these sides into integers.
    if (!(displayWidth > 0) || !(displayHeight > 0) || !std::isfinite(displayWidth) ||
        !std::isfinite(displayHeight))
        return {0, 0};
    double scale = 1;
    if (maxWidth > 0) scale = std::min(scale, maxWidth / displayWidth);
    if (maxHeight > 0) scale = std::min(scale, maxHeight / displayHeight);
    // Halving, flooring and doubling rounds down to an even side: 1001 becomes 1000. Tiny results
    // are raised to 2.
    auto side = [scale](double s) { return std::max(2 * std::floor(s * scale * 0.5), 2.0); };
    return {side(displayWidth), side(displayHeight)};
}

} // namespace veltrik
