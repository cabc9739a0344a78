#pragma once

#include "core/base/Geometry.hpp"

// The geometry of resizing a window by gesture. Frames are in display points, y growing down.
namespace veltrik::PinchResize {

inline constexpr Size minimumSize{160, 100};
// How much of a moved window stays inside the visible frame (all of it when smaller).
inline constexpr double horizontalReach = 100;
inline constexpr double verticalReach = 40;

// The frame resized by `delta` around its centre, within the visible frame and not below the
// minimum (nor below the visible size, when that is smaller), pushed inside the visible frame.
Rect frame(const Rect& frame, Size delta, const Rect& visible, Size minimum = minimumSize);

// Resized as frame() does and moved by `shift`; the top edge stays inside the visible frame and
// enough of the window to grab stays on screen.
Rect transform(const Rect& frame, Point shift, Size delta, const Rect& visible, Size minimum = minimumSize);

// The change of two fingers' horizontal and vertical spread, divided by scale; zero unless scale > 0.
Size sizeDelta(Point startA, Point startB, Point nowA, Point nowB, double scale);
// The movement of two fingers' midpoint, divided by scale; zero unless scale > 0.
Point centerShift(Point startA, Point startB, Point nowA, Point nowB, double scale);

} // namespace veltrik::PinchResize
