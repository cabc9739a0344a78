#pragma once

#include "core/input/KeyModifier.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace veltrik {

// X11 keysyms of the keys the keyboard model names.
namespace Keysym {
inline constexpr std::uint32_t space = 0x20;
inline constexpr std::uint32_t backSpace = 0xFF08;
inline constexpr std::uint32_t tab = 0xFF09;
inline constexpr std::uint32_t returnKey = 0xFF0D;
inline constexpr std::uint32_t escape = 0xFF1B;
inline constexpr std::uint32_t home = 0xFF50;
inline constexpr std::uint32_t left = 0xFF51;
inline constexpr std::uint32_t up = 0xFF52;
inline constexpr std::uint32_t right = 0xFF53;
inline constexpr std::uint32_t down = 0xFF54;
inline constexpr std::uint32_t pageUp = 0xFF55; // Prior
inline constexpr std::uint32_t pageDown = 0xFF56; // Next
inline constexpr std::uint32_t end = 0xFF57;
inline constexpr std::uint32_t kpEnter = 0xFF8D;
inline constexpr std::uint32_t f1 = 0xFFBE; // F1 to F35 follow in order
inline constexpr std::uint32_t shiftL = 0xFFE1;
inline constexpr std::uint32_t shiftR = 0xFFE2;
inline constexpr std::uint32_t controlL = 0xFFE3;
inline constexpr std::uint32_t controlR = 0xFFE4;
inline constexpr std::uint32_t capsLock = 0xFFE5;
inline constexpr std::uint32_t shiftLock = 0xFFE6;
inline constexpr std::uint32_t metaL = 0xFFE7;
inline constexpr std::uint32_t metaR = 0xFFE8;
inline constexpr std::uint32_t altL = 0xFFE9;
inline constexpr std::uint32_t altR = 0xFFEA;
inline constexpr std::uint32_t superL = 0xFFEB;
inline constexpr std::uint32_t superR = 0xFFEC;
inline constexpr std::uint32_t hyperL = 0xFFED;
inline constexpr std::uint32_t hyperR = 0xFFEE;
inline constexpr std::uint32_t deleteKey = 0xFFFF; // forward delete
} // namespace Keysym

// One key going down or up, named by its X11 keysym.
struct KeyEvent {
    std::uint32_t keysym = 0;
    bool isDown = false;

    // The event for a modifier's own key.
    static KeyEvent modifier(KeyModifier modifier, bool isDown, bool metaKeysyms) {
        return {veltrik::keysym(modifier, metaKeysyms), isDown};
    }
    // Shift_L up to Hyper_R.
    static constexpr bool isModifierKeysym(std::uint32_t keysym) {
        return keysym >= Keysym::shiftL && keysym <= Keysym::hyperR;
    }

    bool operator==(const KeyEvent&) const = default;
};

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

    std::variant<F, Return, Backspace, Tab, Escape, Left, Right, Up, Down, Delete, Home, End, PageUp, PageDown, Space>
        value;

    static SpecialKey f(std::int64_t n) { return {F{n}}; }

    // The key's X11 keysym; none for a function key outside 1 to 24.
    std::optional<std::uint32_t> keysym() const;

    bool operator==(const SpecialKey&) const = default;
};

} // namespace veltrik
