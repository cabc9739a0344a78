/*
 * Computes window frames for a resize gesture. The raw finger positions become a size change and a
 * centre movement in window units, which frame() or transform() then applies. Both take their size
 * from resized() first, since the position limits depend on the final size.
 */
#include "core/control/PinchResize.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik::PinchResize {

namespace {

// Written out rather than std::clamp: a visible frame smaller than the window gives lo > hi,
// and then the upper bound wins.
double raiseThenLower(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

Size resized(const Rect& f, Size delta, const Rect& visible, Size minimum) {
    const double vw = visible.width(), vh = visible.height();
    // The minimum gives way to a smaller visible frame: with 120 visible and a minimum of 160,
    // both bounds are 120 and so is the width.
    return {std::round(std::max(std::min(f.width() + delta.width, vw), std::min(vw, minimum.width))),
            std::round(std::max(std::min(f.height() + delta.height, vh), std::min(vh, minimum.height)))};
}

} // namespace

Rect frame(const Rect& f, Size delta, const Rect& visible, Size minimum) {
    const Size size = resized(f, delta, visible, minimum);
    // Half the size difference keeps the centre in place: a 400 wide frame at x 100 shrunk to 300
    // starts at 150.
    const double x = raiseThenLower(f.minX() + f.width() / 2 - size.width / 2, visible.minX(), visible.maxX() - size.width);
    const double y = raiseThenLower(f.minY() + f.height() / 2 - size.height / 2, visible.minY(),
                                    visible.maxY() - size.height);
    return {{std::round(x), std::round(y)}, size};
}

Rect transform(const Rect& f, Point shift, Size delta, const Rect& visible, Size minimum) {
    const Size size = resized(f, delta, visible, minimum);
    const double reachX = std::min(size.width, horizontalReach);
    const double reachY = std::min(size.height, verticalReach);
    // A 400 wide window in a visible frame from 0 to 1000 may start anywhere from -300 to 900,
    // which leaves 100 points showing.
    const double x = raiseThenLower(f.minX() + f.width() / 2 + shift.x - size.width / 2,
                                    visible.minX() - size.width + reachX, visible.maxX() - reachX);
    const double y =
        raiseThenLower(f.minY() + f.height() / 2 + shift.y - size.height / 2, visible.minY(), visible.maxY() - reachY);
    return {{std::round(x), std::round(y)}, size};
}

Size sizeDelta(Point startA, Point startB, Point nowA, Point nowB, double scale) {
    // The negated test also turns away a NaN scale.
    if (!(scale > 0)) return Size::zero();
    return {(std::fabs(nowB.x - nowA.x) - std::fabs(startB.x - startA.x)) / scale,
            (std::fabs(nowB.y - nowA.y) - std::fabs(startB.y - startA.y)) / scale};
}

Point centerShift(Point startA, Point startB, Point nowA, Point nowB, double scale) {
    if (!(scale > 0)) return Point::zero();
    return {((nowA.x + nowB.x) / 2 - (startA.x + startB.x) / 2) / scale,
            ((nowA.y + nowB.y) / 2 - (startA.y + startB.y) / 2) / scale};
}

} // namespace veltrik::PinchResize
