/*
 * Defines the value types for mouse, scroll, key and text input sent by the controller. An event
 * holds one alternative of a variant, and key events carry a modifier set packed into one byte.
 * The two conversion functions turn raw numbers into enumerators and give nullopt for values
 * without a name.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace veltrik {

enum class HelperMouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };

// Checking before the cast keeps unnamed values out of the enum, so 3 gives nullopt.
inline std::optional<HelperMouseButton> helperMouseButton(std::uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return HelperMouseButton(raw);
}

// An option set over one byte; bits without a name are kept as given.
struct HelperModifiers {
    std::uint8_t rawValue = 0;

    // Declared here but defined below the struct, because a constexpr member of the struct's own
    // type needs the type to be complete.
    static const HelperModifiers shift, control, option, command;

    constexpr HelperModifiers() = default;
    constexpr explicit HelperModifiers(std::uint8_t raw) : rawValue(raw) {}
    // Lets {control, option} build the union 2 | 4 = 6. A plain number still reaches the explicit
    // constructor, because it does not convert implicitly to an element.
    constexpr HelperModifiers(std::initializer_list<HelperModifiers> list) {
        for (auto m : list) rawValue |= m.rawValue;
    }

    constexpr bool isEmpty() const { return rawValue == 0; }
    // True when every bit of m is set, not just one: 3 contains 2, but 1 does not contain 3. An
    // empty m is contained in any set.
    constexpr bool contains(HelperModifiers m) const { return (rawValue & m.rawValue) == m.rawValue; }
    constexpr bool isSubset(HelperModifiers of) const { return (rawValue & ~of.rawValue) == 0; }
    // Tests for any shared bit, so its negation asks whether at least one of several modifiers is
    // held.
    constexpr bool isDisjoint(HelperModifiers with) const { return (rawValue & with.rawValue) == 0; }
    constexpr HelperModifiers unionWith(HelperModifiers m) const { return HelperModifiers(rawValue | m.rawValue); }
    constexpr HelperModifiers intersection(HelperModifiers m) const { return HelperModifiers(rawValue & m.rawValue); }
    constexpr HelperModifiers symmetricDifference(HelperModifiers m) const {
        return HelperModifiers(rawValue ^ m.rawValue);
    }
    constexpr void insert(HelperModifiers m) { rawValue |= m.rawValue; }
    // ~ promotes the byte to int, so the result is cast back to eight bits.
    constexpr void remove(HelperModifiers m) { rawValue &= std::uint8_t(~m.rawValue); }
    constexpr void update(HelperModifiers m) { rawValue |= m.rawValue; }

    friend constexpr HelperModifiers operator|(HelperModifiers a, HelperModifiers b) { return a.unionWith(b); }
    friend constexpr HelperModifiers operator&(HelperModifiers a, HelperModifiers b) { return a.intersection(b); }
    friend constexpr HelperModifiers operator^(HelperModifiers a, HelperModifiers b) {
        return a.symmetricDifference(b);
    }
    constexpr bool operator==(const HelperModifiers&) const = default;
};

inline constexpr HelperModifiers HelperModifiers::shift{1};
inline constexpr HelperModifiers HelperModifiers::control{2};
inline constexpr HelperModifiers HelperModifiers::option{4};
inline constexpr HelperModifiers HelperModifiers::command{8};

// The phase of a scroll gesture, in the values the system's scroll events use.
enum class HelperScrollPhase : std::int64_t { began = 1, changed = 2, ended = 4 };

inline std::optional<HelperScrollPhase> helperScrollPhase(std::int64_t raw) {
    // The values are single bits with gaps, so a range test would wrongly admit 3.
    if (raw == 1 || raw == 2 || raw == 4) return HelperScrollPhase(raw);
    return std::nullopt;
}

// One input event from the controller; coordinates in video pixels, key codes are the
// controller's (macOS) virtual key codes.
struct HelperInputEvent {
    struct MouseMove {
        double x = 0, y = 0;
        bool operator==(const MouseMove&) const = default;
    };
    struct MouseButton {
        HelperMouseButton button = HelperMouseButton::left;
        bool isDown = false;
        double x = 0, y = 0;
        bool operator==(const MouseButton&) const = default;
    };
    struct Scroll {
        double dx = 0, dy = 0, x = 0, y = 0;
        bool operator==(const Scroll&) const = default;
    };
    struct Key {
        std::uint16_t code = 0;
        bool isDown = false;
        HelperModifiers modifiers;
        bool operator==(const Key&) const = default;
    };
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };

    // A default-constructed event is a MouseMove to (0, 0), the first alternative. Equality
    // compares the alternative before its fields.
    std::variant<MouseMove, MouseButton, Scroll, Key, Text> value;

    bool operator==(const HelperInputEvent&) const = default;
};

} // namespace veltrik
