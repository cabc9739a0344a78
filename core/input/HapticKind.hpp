#pragma once

#include <cstdint>

namespace veltrik {

// A haptic cue the controller plays.
enum class HapticKind : std::uint8_t { click, rightClick, dragStart, dragEnd };

inline constexpr HapticKind allHapticKinds[] = {HapticKind::click, HapticKind::rightClick, HapticKind::dragStart,
                                                HapticKind::dragEnd};

} // namespace veltrik
