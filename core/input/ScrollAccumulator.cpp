/*
 * Adds scaled travel to the carried remainder, hands out the whole steps and keeps the rest, so
 * slow movement adds up over several calls.
 */
#include "core/input/ScrollAccumulator.hpp"

#include <cmath>

namespace veltrik {

std::optional<Point> ScrollAccumulator::add(double dx, double dy) {
    const double step = pixelsPerWheelStep;
    // The negated comparison also turns away a NaN step.
    if (!(step > 0) || !std::isfinite(step) || !std::isfinite(dx) || !std::isfinite(dy) ||
        !std::isfinite(sensitivity))
        return std::nullopt;
    const double s = naturalScroll ? -sensitivity : sensitivity;
    const double rx = remainder_.x + dx * s;
    const double ry = remainder_.y + dy * s;
    // A product that overflows would leave a NaN remainder behind for good.
    if (!std::isfinite(rx) || !std::isfinite(ry)) return std::nullopt;
    // trunc rounds toward zero, so the rest keeps its sign: at 2.5 per step, 6 gives 2 and leaves
    // 1, -6 gives -2 and leaves -1.
    const double qx = std::trunc(rx / step);
    const double qy = std::trunc(ry / step);
    remainder_ = {rx - qx * step, ry - qy * step};
    if (qx == 0 && qy == 0) return std::nullopt;
    return Point{qx, qy};
}

} // namespace veltrik
