#pragma once

#include "core/model/HelperInputEvent.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The controller's (macOS) virtual key codes for a US ANSI layout, and the tables between
// characters, X11 keysyms and those codes. The tables are plain constant data so that the
// injector can also look them up by code.
namespace veltrik::MacKeyCode {

inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t deleteKey = 51; // backspace
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t command = 55;
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t option = 58;
inline constexpr std::uint16_t control = 59;
inline constexpr std::uint16_t keypadEnter = 76;
inline constexpr std::uint16_t help = 114;
inline constexpr std::uint16_t home = 115;
inline constexpr std::uint16_t pageUp = 116;
inline constexpr std::uint16_t forwardDelete = 117;
inline constexpr std::uint16_t end = 119;
inline constexpr std::uint16_t pageDown = 121;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;

enum class FunctionKeyClass : std::uint8_t { arrow, function, none };

struct CharacterCode {
    char character;
    std::uint16_t code;
};

// The key with each legend: lowercase letters, digits, symbols and the space.
inline constexpr CharacterCode characterCodes[] = {
    {'a', 0},  {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},  {'z', 6},   {'x', 7},  {'c', 8},  {'v', 9},
    {'b', 11}, {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16}, {'t', 17},  {'1', 18}, {'2', 19}, {'3', 20},
    {'4', 21}, {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26}, {'-', 27},  {'8', 28}, {'0', 29}, {']', 30},
    {'o', 31}, {'u', 32}, {'[', 33}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38},  {'\'', 39}, {'k', 40}, {';', 41},
    {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46}, {'.', 47}, {' ', 49}, {'`', 50},
};
static_assert(std::size(characterCodes) == 48);

struct SymbolPair {
    char from;
    char to;
};

// Shifted symbol to the character on the same key.
inline constexpr SymbolPair shiftedSymbols[] = {
    {'!', '1'}, {'@', '2'}, {'#', '3'}, {'$', '4'}, {'%', '5'}, {'^', '6'}, {'&', '7'},
    {'*', '8'}, {'(', '9'}, {')', '0'}, {'_', '-'}, {'+', '='}, {'{', '['}, {'}', ']'},
    {'|', '\\'}, {':', ';'}, {'"', '\''}, {'<', ','}, {'>', '.'}, {'?', '/'}, {'~', '`'},
};
static_assert(std::size(shiftedSymbols) == 21);

namespace detail {
struct SwappedSymbols {
    SymbolPair pairs[std::size(shiftedSymbols)];
};
constexpr SwappedSymbols swapped() {
    SwappedSymbols result{};
    for (std::size_t i = 0; i < std::size(shiftedSymbols); ++i)
        result.pairs[i] = {shiftedSymbols[i].to, shiftedSymbols[i].from};
    return result;
}
inline constexpr SwappedSymbols unshifted = swapped();
} // namespace detail

// Base character to the shifted symbol on the same key: the pairs above swapped.
inline constexpr const SymbolPair (&unshiftedSymbols)[std::size(shiftedSymbols)] = detail::unshifted.pairs;

// F1 to F20.
inline constexpr std::uint16_t functionKeyCodes[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109,
                                                     103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
static_assert(std::size(functionKeyCodes) == 20);

inline constexpr std::uint16_t arrowKeyCodes[] = {leftArrow, rightArrow, upArrow, downArrow};

// Keys whose events carry the function-key flag: F1 to F20, help, home, page up, forward delete,
// end and page down.
inline constexpr std::uint16_t functionKeySet[] = {122, 120, 99,  118, 96,  97,  98,  100, 101,
                                                   109, 103, 111, 105, 107, 113, 106, 64,  79,
                                                   80,  90,  114, 115, 116, 117, 119, 121};

struct SpecialKeyCode {
    std::uint32_t keysym;
    std::uint16_t code;
};

// Keysyms with a fixed key.
inline constexpr SpecialKeyCode specialKeyCodes[] = {
    {0xFF08, deleteKey}, {0xFF09, tab},      {0xFF0D, returnKey},  {0xFF1B, escape},     {0xFF50, home},
    {0xFF51, leftArrow}, {0xFF52, upArrow},  {0xFF53, rightArrow}, {0xFF54, downArrow},  {0xFF55, pageUp},
    {0xFF56, pageDown},  {0xFF57, end},      {0xFF8D, keypadEnter}, {0xFFFF, forwardDelete},
    {0xFFBE, 122}, {0xFFBF, 120}, {0xFFC0, 99},  {0xFFC1, 118}, {0xFFC2, 96},  {0xFFC3, 97},  {0xFFC4, 98},
    {0xFFC5, 100}, {0xFFC6, 101}, {0xFFC7, 109}, {0xFFC8, 103}, {0xFFC9, 111}, {0xFFCA, 105}, {0xFFCB, 107},
    {0xFFCC, 113}, {0xFFCD, 106}, {0xFFCE, 64},  {0xFFCF, 79},  {0xFFD0, 80},  {0xFFD1, 90},
};

namespace detail {
constexpr bool functionKeysAgree() {
    for (std::size_t n = 0; n < std::size(functionKeyCodes); ++n) {
        if (specialKeyCodes[14 + n].keysym != 0xFFBE + n || specialKeyCodes[14 + n].code != functionKeyCodes[n])
            return false;
        if (functionKeySet[n] != functionKeyCodes[n]) return false;
    }
    return true;
}
static_assert(std::size(specialKeyCodes) == 14 + std::size(functionKeyCodes) && functionKeysAgree());
} // namespace detail

// The key code of a keysym with a fixed key.
std::optional<std::uint16_t> specialKeyCode(std::uint32_t keysym);
// The other way: the keysym of a special key's code.
std::optional<std::uint32_t> specialKeysym(std::uint16_t code);

// The character a keysym types: printable Latin-1 as itself, Unicode keysyms (0x01000000 +
// scalar) as their scalar, control characters included; nothing for surrogates, scalars past
// U+10FFFF and every other keysym. UTF-8.
std::optional<std::string> character(std::uint32_t keysym);

struct CharacterKey {
    std::uint16_t code;
    bool needsShift;
    bool operator==(const CharacterKey&) const = default;
};

// The key that types a one-character text (UTF-8), and whether it needs shift.
std::optional<CharacterKey> keyCode(std::string_view character);
// The other way: the unshifted character on a key.
std::optional<char> characterForCode(std::uint16_t code);

// What a one-character text becomes with shift held: a to z upper-cased, base symbols shifted,
// anything else unchanged.
std::string shifted(std::string_view character);

// The key of a single modifier; command for anything that is not exactly shift, control or option.
std::uint16_t modifierKeyCode(HelperModifiers modifier);

FunctionKeyClass functionKeyClass(std::uint16_t code);

} // namespace veltrik::MacKeyCode
