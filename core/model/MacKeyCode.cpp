/*
 * Translates between keysyms, characters and key codes by searching the constant tables of the
 * header. The searches are linear, the first match wins, and a miss gives an empty result. Text is
 * matched to a key unshifted first and then through its base character with shift, so the code
 * table needs only each key's plain legend.
 */
#include "core/model/MacKeyCode.hpp"

#include <algorithm>

#include <unicode/utf8.h>

namespace veltrik::MacKeyCode {

std::optional<std::uint16_t> specialKeyCode(std::uint32_t keysym) {
    for (const auto& entry : specialKeyCodes)
        if (entry.keysym == keysym) return entry.code;
    return std::nullopt;
}

// A code without a keysym in the table gives nothing, as with help (114), although functionKeySet
// lists it.
std::optional<std::uint32_t> specialKeysym(std::uint16_t code) {
    for (const auto& entry : specialKeyCodes)
        if (entry.code == code) return entry.keysym;
    return std::nullopt;
}

std::optional<std::string> character(std::uint32_t keysym) {
    std::uint32_t scalar = keysym;
    if (!((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))) {
        // 0x010020AC becomes scalar 0x20AC. Return, 0xFF0D, wraps to 0xFF00FF0D, whose upper half
        // 0xFF00 is above 0x10.
        scalar = keysym - 0x01000000u; // wraps below 0x01000000, which the range check then refuses
        if ((scalar >> 16) > 0x10) return std::nullopt;
    }
    if (scalar >= 0xD800 && scalar <= 0xDFFF) return std::nullopt;
    char bytes[U8_MAX_LENGTH];
    std::size_t length = 0;
    // The macro checks neither the scalar nor the buffer, so the range and surrogate tests above
    // must come first; U8_MAX_LENGTH bytes hold any one scalar.
    U8_APPEND_UNSAFE(bytes, length, scalar);
    return std::string(bytes, length);
}

namespace {

std::optional<std::uint16_t> codeOf(char c) {
    for (const auto& entry : characterCodes)
        if (entry.character == c) return entry.code;
    return std::nullopt;
}

// The array size is part of the parameter type, so this one search serves both shiftedSymbols and
// its swapped twin.
std::optional<char> lookup(const SymbolPair (&pairs)[std::size(shiftedSymbols)], char c) {
    for (const auto& pair : pairs)
        if (pair.from == c) return pair.to;
    return std::nullopt;
}

} // namespace

std::optional<CharacterKey> keyCode(std::string_view text) {
    if (text.size() != 1) return std::nullopt; // every key of the table types one ASCII byte
    const char c = text[0];
    if (auto code = codeOf(c)) return CharacterKey{*code, false};
    if (c >= 'A' && c <= 'Z') {
        // 'A' is looked up as 'a' and yields code 0 with shift.
        if (auto code = codeOf(char(c - 'A' + 'a'))) return CharacterKey{*code, true};
    }
    if (auto base = lookup(shiftedSymbols, c)) {
        // '!' leads to '1', so the result is code 18 with shift.
        if (auto code = codeOf(*base)) return CharacterKey{*code, true};
    }
    return std::nullopt;
}

std::optional<char> characterForCode(std::uint16_t code) {
    for (const auto& entry : characterCodes)
        if (entry.code == code) return entry.character;
    return std::nullopt;
}

std::string shifted(std::string_view text) {
    // Size counts bytes, so a non-ASCII character, two bytes or more in UTF-8, is returned
    // unchanged.
    if (text.size() == 1) {
        const char c = text[0];
        if (c >= 'a' && c <= 'z') return std::string(1, char(c - 'a' + 'A'));
        if (auto symbol = lookup(unshiftedSymbols, c)) return std::string(1, *symbol);
    }
    return std::string(text);
}

std::uint16_t modifierKeyCode(HelperModifiers modifier) {
    if (modifier == HelperModifiers::shift) return shift;
    if (modifier == HelperModifiers::control) return control;
    if (modifier == HelperModifiers::option) return option;
    return command;
}

FunctionKeyClass functionKeyClass(std::uint16_t code) {
    if (std::find(std::begin(arrowKeyCodes), std::end(arrowKeyCodes), code) != std::end(arrowKeyCodes))
        return FunctionKeyClass::arrow;
    if (std::find(std::begin(functionKeySet), std::end(functionKeySet), code) != std::end(functionKeySet))
        return FunctionKeyClass::function;
    return FunctionKeyClass::none;
}

} // namespace veltrik::MacKeyCode
