/*
 * Scans the targets once, keeping the nearest centre found so far.
 */
#include "core/client/SnapAssist.hpp"

#include <cmath>
#include <optional>

namespace veltrik {

Point SnapAssist::snap(Point point, std::span<const Rect> targets) const {
    if (!enabled || !std::isfinite(radius) || radius < 0 || targets.empty()) return point;
    std::optional<Point> best;
    double bestDistance = 0;
    for (const Rect& target : targets) {
        const Point centre = target.center();
        const double d = point.distance(centre);
        // Written as a negation so that a NaN distance is skipped too.
        if (!(d <= radius)) continue;
        // The strict comparison lets an earlier target win a tie.
        if (!best || d < bestDistance) {
            best = centre;
            bestDistance = d;
        }
    }
    return best.value_or(point);
}

} // namespace veltrik
