#pragma once

#include "core/input/HapticKind.hpp"
#include "core/input/MouseEvent.hpp"
#include "core/base/Geometry.hpp"

#include <variant>

namespace veltrik {

// One thing a touch gesture produces; a handler returns a list of them to apply in order.
struct GestureOutput {
    // An input event for the Mac.
    struct Mouse {
        MouseEvent event;
        bool operator==(const Mouse&) const = default;
    };
    // Move the controller's own view by this many view points.
    struct ViewPan {
        Point delta;
        bool operator==(const ViewPan&) const = default;
    };
    // Multiply the view zoom by scale, keeping the view point anchor fixed.
    struct ViewZoom {
        double scale = 1;
        Point anchor;
        bool operator==(const ViewZoom&) const = default;
    };
    struct Haptic {
        HapticKind kind = HapticKind::click;
        bool operator==(const Haptic&) const = default;
    };
    // The drag lock (left button held between touches) turned on or off.
    struct DragLockChanged {
        bool isOn = false;
        bool operator==(const DragLockChanged&) const = default;
    };

    std::variant<Mouse, ViewPan, ViewZoom, Haptic, DragLockChanged> value;

    bool operator==(const GestureOutput&) const = default;
};

} // namespace veltrik
