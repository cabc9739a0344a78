#pragma once

#include "core/client/KeyMapping.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik::TextTyping {

// Typographic punctuation as the plain characters a US keyboard has: curly quotes, dashes, the
// ellipsis, special spaces and every kind of line break (a line feed).
std::string normalize(std::string_view text);

// The keysym that types a character of one scalar outside the layout: Latin-1 keysyms below
// U+0100, else 0x01000000 + the scalar; none for control characters and several scalars.
std::optional<std::uint32_t> unicodeKeysym(std::string_view character);

// One stroke per typed character of the normalised text; a character with neither a key nor a
// Unicode keysym is left out. Modifiers and style apply to layout keys, line breaks and tabs only.
std::vector<std::vector<KeyEvent>> keyEvents(std::string_view text, const KeyModifierSet& modifiers,
                                             bool metaKeysyms, ShiftedKeyStyle style);
std::vector<KeyEvent> flatKeyEvents(std::string_view text, const KeyModifierSet& modifiers, bool metaKeysyms,
                                    ShiftedKeyStyle style);

} // namespace veltrik::TextTyping
