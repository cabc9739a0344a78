#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrik::BigUIExternalChange {

// The note of a Big UI status after another app changed the display mode.
inline constexpr std::string_view message = "Another app changed the display size";

// The mode we applied is no longer the current one while a level is on.
inline bool detect(std::int64_t level, std::optional<std::uint32_t> appliedMode,
                   std::optional<std::uint32_t> currentMode) {
    return level >= 1 && appliedMode && currentMode && *appliedMode != *currentMode;
}

inline bool isExternalChangeStatus(std::uint8_t level, std::string_view note) {
    return level == 0 && note == message;
}

} // namespace veltrik::BigUIExternalChange
