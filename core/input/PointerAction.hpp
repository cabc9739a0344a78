/*
 * Holds one button action as a variant in which only scrolling carries data; the other
 * alternatives are empty and are told apart by type alone.
 */
#pragma once

#include <cstdint>
#include <variant>

namespace veltrik {

// A discrete action of an on-screen pointer button.
struct PointerAction {
    struct Scroll {
        std::int64_t steps = 0;
        bool operator==(const Scroll&) const = default;
    };
    struct Click { bool operator==(const Click&) const = default; };
    struct RightClick { bool operator==(const RightClick&) const = default; };
    struct ToggleDrag { bool operator==(const ToggleDrag&) const = default; };
    struct ReleaseDrag { bool operator==(const ReleaseDrag&) const = default; };

    // Scroll comes first, so a default-constructed action is a scroll of 0 steps.
    std::variant<Scroll, Click, RightClick, ToggleDrag, ReleaseDrag> value;

    bool operator==(const PointerAction&) const = default;
};

} // namespace veltrik
