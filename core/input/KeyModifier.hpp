#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrik {

// The four keyboard modifiers; the raw value is the case name.
enum class KeyModifier : std::uint8_t { shift, control, option, command };

inline constexpr KeyModifier allKeyModifiers[] = {KeyModifier::shift, KeyModifier::control, KeyModifier::option,
                                                  KeyModifier::command};

// Modifier key-downs go out in this order and their key-ups in the reverse one.
inline constexpr KeyModifier keyModifierPressOrder[] = {KeyModifier::command, KeyModifier::option,
                                                        KeyModifier::control, KeyModifier::shift};

std::string_view rawValue(KeyModifier modifier);
inline std::string_view caseName(KeyModifier modifier) { return rawValue(modifier); }

// Exact, case-sensitive match of a raw value.
std::optional<KeyModifier> keyModifier(std::string_view rawValue);

// The modifier's keysym. With metaKeysyms option is Meta_L and command Hyper_L instead of
// Alt_L and Super_L; the receiving side reads both forms as the same modifier.
std::uint32_t keysym(KeyModifier modifier, bool metaKeysyms);

} // namespace veltrik
