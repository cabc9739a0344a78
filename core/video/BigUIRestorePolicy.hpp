#pragma once

#include "core/video/SessionEndKind.hpp"

#include <variant>

namespace veltrik {

// What to do with a Big UI display mode when a session ends.
struct BigUIRestoreAction {
    struct AfterGrace {
        double delay = 0; // seconds
        bool operator==(const AfterGrace&) const = default;
    };
    struct Now {
        bool operator==(const Now&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };

    std::variant<AfterGrace, Now, None> value;

    static BigUIRestoreAction afterGrace(double delay) { return {AfterGrace{delay}}; }
    static BigUIRestoreAction now() { return {Now{}}; }
    static BigUIRestoreAction none() { return {None{}}; }

    bool operator==(const BigUIRestoreAction&) const = default;
};

namespace BigUIRestorePolicy {

// How long a dropped link may come back before the display mode is restored.
inline constexpr double grace = 20.0;

// A bye restores at once, a replaced session leaves the mode to its successor, a dropped link
// waits out the grace period.
inline BigUIRestoreAction action(SessionEndKind kind) {
    switch (kind) {
    case SessionEndKind::userEnded: return BigUIRestoreAction::now();
    case SessionEndKind::replaced: return BigUIRestoreAction::none();
    case SessionEndKind::dropped: return BigUIRestoreAction::afterGrace(grace);
    }
    return BigUIRestoreAction::afterGrace(grace);
}

} // namespace BigUIRestorePolicy
} // namespace veltrik
