#pragma once

#include "core/input/KeyEvent.hpp"
#include "core/input/KeyModifier.hpp"
#include "core/input/ShiftedKeyStyle.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace veltrik {

using KeyModifierSet = std::set<KeyModifier>;

// Characters, special keys and modifier chords as key events for a US keyboard layout. A
// character is one user-perceived character given as UTF-8.
namespace KeyMapping {

// Where a character sits on the US layout.
struct CharacterKey {
    std::uint32_t keysym = 0; // the unshifted key's keysym
    bool needsShift = false;
    bool isLetter = false;
    bool operator==(const CharacterKey&) const = default;
};

// The key of a character of the US layout; none for anything else (line breaks, tab, accented
// letters, characters of several scalars).
std::optional<CharacterKey> keysym(std::string_view character);
std::optional<std::uint32_t> keysymForCharacter(std::string_view character);

// Command, option, control, shift: the order modifier keys go down in.
std::vector<KeyModifier> orderedModifiers(const KeyModifierSet& modifiers);
std::vector<KeyEvent> modifierDowns(const KeyModifierSet& modifiers, bool metaKeysyms);
// Key-ups in the reverse of the press order.
std::vector<KeyEvent> modifierUps(const KeyModifierSet& modifiers, bool metaKeysyms);

// Modifier downs, the key down and up, modifier ups.
std::vector<KeyEvent> wrap(std::uint32_t keysym, const KeyModifierSet& modifiers, bool metaKeysyms);

// The stroke of one character under the modifiers; empty when the character has no key.
std::vector<KeyEvent> events(std::string_view character, const KeyModifierSet& modifiers, bool metaKeysyms,
                             ShiftedKeyStyle style);

// A special key wrapped in the modifiers; empty for a key without keysym.
std::vector<KeyEvent> specialEvents(const SpecialKey& key, const KeyModifierSet& modifiers, bool metaKeysyms);

} // namespace KeyMapping

} // namespace veltrik
