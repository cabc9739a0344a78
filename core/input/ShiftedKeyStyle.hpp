#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrik {

// How a character that needs shift (a capital or a symbol such as "!") is sent.
enum class ShiftedKeyStyle : std::uint8_t {
    shiftedKeysymWithShift, // shift down, the shifted character's keysym, shift up
    shiftedKeysymAlone,     // the shifted character's keysym alone
    shiftPlusBaseKey,       // shift down, the unshifted key's keysym, shift up
};

inline constexpr ShiftedKeyStyle allShiftedKeyStyles[] = {ShiftedKeyStyle::shiftedKeysymWithShift,
                                                          ShiftedKeyStyle::shiftedKeysymAlone,
                                                          ShiftedKeyStyle::shiftPlusBaseKey};

std::string_view rawValue(ShiftedKeyStyle style);
inline std::string_view caseName(ShiftedKeyStyle style) { return rawValue(style); }
std::optional<ShiftedKeyStyle> shiftedKeyStyle(std::string_view rawValue);
// The title shown in the controller's settings.
std::string_view title(ShiftedKeyStyle style);

} // namespace veltrik
