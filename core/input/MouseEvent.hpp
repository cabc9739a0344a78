#pragma once

#include "core/input/MouseButton.hpp"

#include <variant>

namespace veltrik {

// The controller's pointer event; positions in pixels of the streamed video frame.
struct MouseEvent {
    struct Move {
        double x = 0, y = 0;
        bool operator==(const Move&) const = default;
    };
    struct ButtonDown {
        MouseButton button = MouseButton::left;
        double x = 0, y = 0;
        bool operator==(const ButtonDown&) const = default;
    };
    struct ButtonUp {
        MouseButton button = MouseButton::left;
        double x = 0, y = 0;
        bool operator==(const ButtonUp&) const = default;
    };
    // Whole wheel steps carried as doubles, with the pointer at (x, y).
    struct Scroll {
        double dx = 0, dy = 0, x = 0, y = 0;
        bool operator==(const Scroll&) const = default;
    };

    std::variant<Move, ButtonDown, ButtonUp, Scroll> value;

    bool operator==(const MouseEvent&) const = default;
};

} // namespace veltrik
