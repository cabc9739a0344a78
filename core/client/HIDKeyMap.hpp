#pragma once

#include "core/input/KeyEvent.hpp"
#include "core/input/KeyModifier.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace veltrik {

// What a key of a hardware keyboard attached to the controller stands for.
struct HIDKey {
    struct Character {
        std::string text; // one character
        bool operator==(const Character&) const = default;
    };
    struct Special {
        SpecialKey key;
        bool operator==(const Special&) const = default;
    };
    struct Modifier {
        KeyModifier modifier = KeyModifier::shift;
        bool operator==(const Modifier&) const = default;
    };

    std::variant<Character, Special, Modifier> value;

    static HIDKey character(std::string text) { return {Character{std::move(text)}}; }
    static HIDKey special(SpecialKey key) { return {Special{key}}; }
    static HIDKey modifier(KeyModifier m) { return {Modifier{m}}; }

    bool operator==(const HIDKey&) const = default;
};

namespace HIDKeyMap {

// The key of a usage of the USB HID keyboard/keypad page; none for keys the controller does not
// forward (caps lock, the keypad, the non-US keys, ...). Letters are always lower case: the
// keyboard's shift arrives as the shift keys.
std::optional<HIDKey> key(std::int64_t usage);

} // namespace HIDKeyMap

} // namespace veltrik
