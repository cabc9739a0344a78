/*
 * Translates USB HID keyboard usage numbers into characters, special keys or modifiers. Runs of
 * consecutive usages are computed by offset, the rest are looked up one by one, and an unlisted
 * usage gives no key.
 */
#include "core/client/HIDKeyMap.hpp"

#include <string_view>

namespace veltrik::HIDKeyMap {

std::optional<HIDKey> key(std::int64_t usage) {
    using K = SpecialKey;
    // Usage 4 is "a" and 29 is "z"; letters come out in lower case, as shift is a key of its own.
    if (usage >= 4 && usage <= 29) return HIDKey::character(std::string(1, char('a' + (usage - 4))));
    // Usage 30 is "1" and 38 is "9"; zero follows the nine in HID order, so it has its own case
    // below.
    if (usage >= 30 && usage <= 38) return HIDKey::character(std::string(1, char('1' + (usage - 30))));
    if (usage >= 58 && usage <= 69) return HIDKey::special(K::f(usage - 57));
    // Usages 45 to 56, with the non-US hash key (50) left out.
    constexpr std::string_view punctuation = "-=[]\\ ;'`,./";
    // The blank at index 5 fills the place of usage 50 and keeps the rest aligned: 51 reads index
    // 6, ";".
    if (usage >= 45 && usage <= 56 && usage != 50)
        return HIDKey::character(std::string(1, punctuation[std::size_t(usage - 45)]));
    switch (usage) {
    case 39: return HIDKey::character("0");
    case 40: return HIDKey::special({K::Return{}});
    case 41: return HIDKey::special({K::Escape{}});
    case 42: return HIDKey::special({K::Backspace{}});
    case 43: return HIDKey::special({K::Tab{}});
    case 44: return HIDKey::special({K::Space{}});
    case 74: return HIDKey::special({K::Home{}});
    case 75: return HIDKey::special({K::PageUp{}});
    case 76: return HIDKey::special({K::Delete{}});
    case 77: return HIDKey::special({K::End{}});
    case 78: return HIDKey::special({K::PageDown{}});
    case 79: return HIDKey::special({K::Right{}});
    case 80: return HIDKey::special({K::Left{}});
    case 81: return HIDKey::special({K::Down{}});
    case 82: return HIDKey::special({K::Up{}});
    // Left and right modifier keys are not told apart.
    case 224: case 228: return HIDKey::modifier(KeyModifier::control);
    case 225: case 229: return HIDKey::modifier(KeyModifier::shift);
    case 226: case 230: return HIDKey::modifier(KeyModifier::option);
    case 227: case 231: return HIDKey::modifier(KeyModifier::command);
    default: return std::nullopt;
    }
}

} // namespace veltrik::HIDKeyMap
