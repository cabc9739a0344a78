/*
 * Turns a character or special key, with a set of modifiers, into the key-down and key-up events
 * that type it on a US keyboard. A table lookup first finds the base key and whether it needs
 * shift. The modifier helpers then put their downs before the stroke and their ups after it, in
 * mirrored order. Special keys, line breaks and tab take a plain wrapper, while other characters
 * go through extra steps that add or lift shift. No state is kept between calls.
 */
#include "core/client/KeyMapping.hpp"

namespace veltrik::KeyMapping {

namespace {

// Shifted symbols and the key they sit on.
constexpr std::string_view shiftedSymbols = "!@#$%^&*()_+{}|:\"<>?~";
// Read in step with the string above: index 2 pairs "#" with "3". Both strings need the same
// length and order, or a symbol would be typed with the wrong key.
constexpr std::string_view shiftedBases = "1234567890-=[]\\;',./`";
constexpr std::string_view plainSymbols = " -=[]\\;'`,./";

bool isLineBreak(std::string_view c) { return c == "\n" || c == "\r" || c == "\r\n"; }

} // namespace

// The size is counted in bytes, so an accented letter, two or more bytes in UTF-8, already ends at
// the first test.
std::optional<CharacterKey> keysym(std::string_view character) {
    if (character.size() != 1) return std::nullopt;
    const char c = character.front();
    if (c >= 'a' && c <= 'z') return CharacterKey{std::uint32_t(c), false, true};
    if (c >= 'A' && c <= 'Z') return CharacterKey{std::uint32_t(c - 'A' + 'a'), true, true};
    if (c >= '0' && c <= '9') return CharacterKey{std::uint32_t(c), false, false};
    if (plainSymbols.find(c) != std::string_view::npos) return CharacterKey{std::uint32_t(c), false, false};
    if (const auto i = shiftedSymbols.find(c); i != std::string_view::npos)
        return CharacterKey{std::uint32_t(shiftedBases[i]), true, false};
    return std::nullopt;
}

std::optional<std::uint32_t> keysymForCharacter(std::string_view character) {
    if (const auto key = keysym(character)) return key->keysym;
    return std::nullopt;
}

std::vector<KeyModifier> orderedModifiers(const KeyModifierSet& modifiers) {
    std::vector<KeyModifier> out;
    for (auto m : keyModifierPressOrder)
        if (modifiers.count(m)) out.push_back(m);
    return out;
}

std::vector<KeyEvent> modifierDowns(const KeyModifierSet& modifiers, bool metaKeysyms) {
    std::vector<KeyEvent> out;
    for (auto m : orderedModifiers(modifiers)) out.push_back(KeyEvent::modifier(m, true, metaKeysyms));
    return out;
}

std::vector<KeyEvent> modifierUps(const KeyModifierSet& modifiers, bool metaKeysyms) {
    const auto order = orderedModifiers(modifiers);
    std::vector<KeyEvent> out;
    // Walking backwards releases the last pressed modifier first, so the chord closes as nested
    // pairs.
    for (auto it = order.rbegin(); it != order.rend(); ++it) out.push_back(KeyEvent::modifier(*it, false, metaKeysyms));
    return out;
}

std::vector<KeyEvent> wrap(std::uint32_t keysym, const KeyModifierSet& modifiers, bool metaKeysyms) {
    auto out = modifierDowns(modifiers, metaKeysyms);
    out.push_back({keysym, true});
    out.push_back({keysym, false});
    const auto ups = modifierUps(modifiers, metaKeysyms);
    out.insert(out.end(), ups.begin(), ups.end());
    return out;
}

std::vector<KeyEvent> events(std::string_view character, const KeyModifierSet& modifiers, bool metaKeysyms,
                             ShiftedKeyStyle style) {
    // Line breaks and tab have no entry in the lookup below, so they must be caught before it or
    // they would yield no events.
    if (isLineBreak(character)) return wrap(Keysym::returnKey, modifiers, metaKeysyms);
    if (character == "\t") return wrap(Keysym::tab, modifiers, metaKeysyms);
    const auto key = keysym(character);
    if (!key) return {};

    const bool hasShift = modifiers.count(KeyModifier::shift) != 0;
    KeyModifierSet rest = modifiers;
    // Shift is left out of the outer chord because the branches below decide whether it is
    // pressed, lifted or omitted around the stroke.
    rest.erase(KeyModifier::shift);
    const std::uint32_t ownCode = std::uint8_t(character.front());
    const KeyEvent shiftDown{Keysym::shiftL, true}, shiftUp{Keysym::shiftL, false};

    std::uint32_t sym = key->keysym;
    std::optional<KeyEvent> before, after;
    if (key->needsShift && !hasShift) {
        // For "!" without shift, shiftPlusBaseKey gives shift down, "1" down and up, shift up;
        // shiftedKeysymAlone gives only "!" down and up; any other style puts "!" inside the shift
        // pair.
        if (style != ShiftedKeyStyle::shiftPlusBaseKey) sym = ownCode;
        if (style != ShiftedKeyStyle::shiftedKeysymAlone) {
            before = shiftDown;
            after = shiftUp;
        }
    } else if (key->needsShift) {
        if (style == ShiftedKeyStyle::shiftPlusBaseKey) {
            // The held shift is taken out of the chord, so the base key alone would type the
            // unshifted character ("1" for "!"): press it inside shift of its own.
            before = shiftDown;
            after = shiftUp;
        } else {
            // The character's own code already carries the shift, so no shift event goes out here,
            // even though the set holds it.
            sym = ownCode;
        }
    } else if (key->isLetter && hasShift) {
        // A lower-case letter under a held shift goes out with shift released around it.
        before = shiftUp;
        after = shiftDown;
    }

    // The shift events sit inside the other modifiers: control with "!" as shiftPlusBaseKey gives
    // control down, shift down, "1" down and up, shift up, control up.
    auto out = modifierDowns(rest, metaKeysyms);
    if (before) out.push_back(*before);
    out.push_back({sym, true});
    out.push_back({sym, false});
    if (after) out.push_back(*after);
    const auto ups = modifierUps(rest, metaKeysyms);
    out.insert(out.end(), ups.begin(), ups.end());
    return out;
}

std::vector<KeyEvent> specialEvents(const SpecialKey& key, const KeyModifierSet& modifiers, bool metaKeysyms) {
    if (const auto sym = key.keysym()) return wrap(*sym, modifiers, metaKeysyms);
    return {};
}

} // namespace veltrik::KeyMapping
