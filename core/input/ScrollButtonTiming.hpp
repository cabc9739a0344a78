#pragma once

#include <cstdint>

// Timing of the controller's press-and-hold scroll buttons; the repeating timer is the UI's.
namespace veltrik::ScrollButtonTiming {

inline constexpr std::int64_t pressSteps = 3;    // wheel steps sent when the button goes down
inline constexpr double repeatDelay = 0.4;       // s held before it repeats
inline constexpr double repeatInterval = 0.1;    // s between repeats
inline constexpr std::int64_t repeatSteps = 2;   // wheel steps per repeat

} // namespace veltrik::ScrollButtonTiming
