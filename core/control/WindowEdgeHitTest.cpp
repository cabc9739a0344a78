/*
 * Walks the windows front to back and returns the first edge or corner close enough to the point.
 * Each axis is matched separately by nearest(), and a match on both makes a corner. A point well
 * inside a window ends the search, while one out of a window's reach moves on to the next.
 */
#include "core/control/WindowEdgeHitTest.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik::WindowEdgeHitTest {

namespace {

// The matched edge on one axis, with its own position for snapping and its distance from the
// point.
struct Found {
    WindowEdgeHit::Edge edge;
    double coordinate;
    double distance;
};

// The nearer of two opposite edges within t; the first one wins a tie.
std::optional<Found> nearest(double p, double low, double high, double t, WindowEdgeHit::Edge lowEdge,
                             WindowEdgeHit::Edge highEdge) {
    const double dLow = std::abs(p - low), dHigh = std::abs(p - high);
    if (dLow <= t && dLow <= dHigh) return Found{lowEdge, low, dLow};
    if (dHigh <= t) return Found{highEdge, high, dHigh};
    return std::nullopt;
}

} // namespace

std::optional<WindowEdgeHit> hit(std::span<const HelperWindowSummary> windows, double px, double py,
                                 double pixelsPerPoint, double arrowThreshold, double threshold) {
    const double scale = pixelsPerPoint > 0 && std::isfinite(pixelsPerPoint) ? pixelsPerPoint : 1;
    const double t = threshold * scale, a = arrowThreshold * scale;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Rect& f = windows[i].frame;
        // The negated comparisons skip NaN sizes as well as empty frames.
        if (!(f.size.width > 0) || !(f.size.height > 0)) continue;
        const double x = f.origin.x, y = f.origin.y, right = x + f.size.width, bottom = y + f.size.height;
        const bool inside = x <= px && px < right && y <= py && py < bottom;
        if (!(x - t <= px && px < right + t && y - t <= py && py < bottom + t)) continue;

        using Edge = WindowEdgeHit::Edge;
        // The far edge is the last pixel inside the window: a frame at 100 that is 400 wide snaps
        // to 100 or 499, not 500.
        const auto horizontal = nearest(px, x, right - 1, t, Edge::left, Edge::right);
        const auto vertical = nearest(py, y, bottom - 1, t, Edge::top, Edge::bottom);
        if (!horizontal && !vertical) {
            // Deep inside this window, or beside the last one: nothing behind counts.
            if (inside || i + 1 == windows.size()) return std::nullopt;
            // A point outside gets here because the reach test runs to right + t but the distance
            // counts from right - 1: with right 500 and t 6, 505.5 passes the first and is 6.5
            // from the edge.
            continue;
        }

        WindowEdgeHit result;
        result.windowID = windows[i].id;
        double distance = 0;
        if (horizontal) {
            result.edges.push_back(horizontal->edge);
            distance = std::max(distance, horizontal->distance);
        }
        if (vertical) {
            result.edges.push_back(vertical->edge);
            distance = std::max(distance, vertical->distance);
        }
        if (horizontal && vertical) {
            result.snapPoint = {horizontal->coordinate, vertical->coordinate};
            const bool leftTop = horizontal->edge == Edge::left && vertical->edge == Edge::top;
            const bool rightBottom = horizontal->edge == Edge::right && vertical->edge == Edge::bottom;
            result.axis = leftTop || rightBottom ? ResizeAxis::diagonalNWSE : ResizeAxis::diagonalNESW;
        } else if (horizontal) {
            result.snapPoint = {horizontal->coordinate, py};
            result.axis = ResizeAxis::horizontal;
        } else {
            result.snapPoint = {px, vertical->coordinate};
            result.axis = ResizeAxis::vertical;
        }
        // The farther edge of a corner decides: at distances 2 and 8, with t 12 and a 6, the
        // corner is returned without an arrow.
        result.showsArrow = distance <= a;
        return result;
    }
    return std::nullopt;
}

} // namespace veltrik::WindowEdgeHitTest
