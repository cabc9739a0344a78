#pragma once

#include "core/input/KeyEvent.hpp"
#include "core/model/HelperInputEvent.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace veltrik {

// Turns a stream of X11 keysym presses and releases into the helper's key and text events,
// keeping track of held modifiers and pressed keys so that every key-down gets one key-up.
// Plain and shifted typing becomes text; special keys, and keys pressed with control, option or
// command, become key codes.
struct HelperKeyTranslator {
    struct PressedKey {
        std::uint16_t code = 0;
        HelperModifiers modifiers; // in force when the key went down
        bool operator==(const PressedKey&) const = default;
    };

    HelperModifiers modifiers;                     // held, as far as modifier keysyms have said
    std::map<std::uint32_t, PressedKey> pressed;   // keys whose key-up is still due, by keysym

    // The modifier a keysym stands for; left and right keys share one. Caps Lock is none.
    static std::optional<HelperModifiers> modifier(std::uint32_t keysym);

    // No event or one event.
    std::vector<HelperInputEvent> translate(std::uint32_t keysym, bool isDown);
    std::vector<HelperInputEvent> translate(const std::vector<KeyEvent>& events);

    // Key-ups for every pressed key (by keysym) and then every held modifier; leaves it empty.
    std::vector<HelperInputEvent> releaseAll();

    bool operator==(const HelperKeyTranslator&) const = default;
};

} // namespace veltrik
