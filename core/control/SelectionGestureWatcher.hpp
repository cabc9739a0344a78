#pragma once

#include "core/input/MouseEvent.hpp"

#include <cstdint>
#include <optional>

namespace veltrik {

// Recognises a text-selecting gesture of the left button, a drag or a multi-click, after which
// the controller asks the Mac for the selection.
struct SelectionGestureWatcher {
    struct Down {
        double x = 0, y = 0, time = 0;
        bool operator==(const Down&) const = default;
    };

    double dragPixels = 6;
    double multiClickInterval = 0.45; // seconds
    std::optional<Down> down;
    std::optional<double> lastUp;
    std::int64_t clicks = 0;

    // True on the left-button release that ends a drag of more than dragPixels or a multi-click.
    // Other buttons, moves and scrolls change nothing.
    bool observe(const MouseEvent& event, double time);

    bool operator==(const SelectionGestureWatcher&) const = default;
};

} // namespace veltrik
