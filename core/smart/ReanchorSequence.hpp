#pragma once

#include "core/base/Geometry.hpp"
#include "core/input/MouseEvent.hpp"

#include <cstdint>
#include <variant>
#include <vector>

namespace veltrik {

// The fixed script that re-anchors a selection with a click at one end and a shift-click at the
// other, so that shift-arrow keys then move the other end.
namespace ReanchorSequence {

struct Event {
    struct Mouse {
        MouseEvent event;
        bool operator==(const Mouse&) const = default;
    };
    // Press (down) or release the shift key.
    struct Shift {
        bool down = false;
        bool operator==(const Shift&) const = default;
    };
    struct Wait {
        std::int64_t milliseconds = 0;
        bool operator==(const Wait&) const = default;
    };

    std::variant<Mouse, Shift, Wait> value;

    bool operator==(const Event&) const = default;
};

// Click at fixed, wait out the double-click interval, then shift-click at moving.
std::vector<Event> events(Point fixed, Point moving);

} // namespace ReanchorSequence

} // namespace veltrik
