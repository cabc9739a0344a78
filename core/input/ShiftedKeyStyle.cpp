/*
 * Gives each style a raw name and a display title. The reverse lookup searches the raw names and
 * not the titles, so a title can be reworded without changing what parses.
 */
#include "core/input/ShiftedKeyStyle.hpp"

namespace veltrik {

std::string_view rawValue(ShiftedKeyStyle style) {
    switch (style) {
    case ShiftedKeyStyle::shiftedKeysymWithShift: return "shiftedKeysymWithShift";
    case ShiftedKeyStyle::shiftedKeysymAlone: return "shiftedKeysymAlone";
    case ShiftedKeyStyle::shiftPlusBaseKey: return "shiftPlusBaseKey";
    }
    return "";
}

// The match is exact and case-sensitive; an unknown name gives nullopt, so the caller picks the
// fallback.
std::optional<ShiftedKeyStyle> shiftedKeyStyle(std::string_view raw) {
    for (auto style : allShiftedKeyStyles)
        if (rawValue(style) == raw) return style;
    return std::nullopt;
}

std::string_view title(ShiftedKeyStyle style) {
    switch (style) {
    case ShiftedKeyStyle::shiftedKeysymWithShift: return "Shifted keysym + Shift (default)";
    case ShiftedKeyStyle::shiftedKeysymAlone: return "Shifted keysym alone";
    case ShiftedKeyStyle::shiftPlusBaseKey: return "Shift + base key (build 6)";
    }
    return "";
}

} // namespace veltrik
