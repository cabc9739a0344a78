/*
 * Names the keys that are sent by keysym instead of by character, held as one variant value. Only
 * function keys carry data, their number. The keysym lookup returns an optional, so callers must
 * handle a key that has none; the on-screen keyboard then sends no events.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace veltrik {

// A key with no character of its own.
struct SpecialKey {
    // Function key n; only 1 to 24 have a keysym.
    struct F {
        std::int64_t n = 1;
        bool operator==(const F&) const = default;
    };
    struct Return { bool operator==(const Return&) const = default; };
    struct Backspace { bool operator==(const Backspace&) const = default; };
    struct Tab { bool operator==(const Tab&) const = default; };
    struct Escape { bool operator==(const Escape&) const = default; };
    struct Left { bool operator==(const Left&) const = default; };
    struct Right { bool operator==(const Right&) const = default; };
    struct Up { bool operator==(const Up&) const = default; };
    struct Down { bool operator==(const Down&) const = default; };
    struct Delete { bool operator==(const Delete&) const = default; };
    struct Home { bool operator==(const Home&) const = default; };
    struct End { bool operator==(const End&) const = default; };
    struct PageUp { bool operator==(const PageUp&) const = default; };
    struct PageDown { bool operator==(const PageDown&) const = default; };
    struct Space { bool operator==(const Space&) const = default; };

    // F comes first, so a default-constructed SpecialKey is function key 1. The other keys are
    // made by naming their case, as in SpecialKey{SpecialKey::Home{}}.
    std::variant<F, Return, Backspace, Tab, Escape, Left, Right, Up, Down, Delete, Home, End, PageUp, PageDown, Space>
        value;

    // Accepts any number without a range check; an unusable one shows up later as an empty keysym.
    static SpecialKey f(std::int64_t n) { return {F{n}}; }

    // The key's X11 keysym; none for a function key outside 1 to 24.
    std::optional<std::uint32_t> keysym() const;

    bool operator==(const SpecialKey&) const = default;
};

} // namespace veltrik
