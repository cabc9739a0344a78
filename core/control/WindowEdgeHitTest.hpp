#pragma once

#include "core/control/WindowEdgeHit.hpp"
#include "core/model/HelperWindowRecords.hpp"

#include <optional>
#include <span>

// Finds the window edge or corner near a point: the front-most window whose edges, widened by
// the threshold, hold the point decides, so a point deep inside a window hides the ones behind.
namespace veltrik::WindowEdgeHitTest {

// The two distances, in points, the controller chooses its thresholds from.
inline constexpr double nearDistance = 6;
inline constexpr double farDistance = 12;

// Windows front to back; the point and the frames in the same coordinates (video pixels); the two
// thresholds in points, scaled by pixelsPerPoint (1 when that is not positive and finite).
std::optional<WindowEdgeHit> hit(std::span<const HelperWindowSummary> windows, double x, double y,
                                 double pixelsPerPoint, double arrowThreshold, double threshold);

} // namespace veltrik::WindowEdgeHitTest
