#pragma once

#include "core/control/BigUIMode.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Picks the display mode of a Big UI level from the modes a display offers. Stateless.
namespace veltrik::BigUIPlanner {

// Indexed by level.
inline constexpr std::array<std::string_view, 3> levelNames{"Normal", "Large", "Larger"};
inline constexpr std::array<double, 3> widthFactors{1.0, 0.85, 0.72};

// The mode for level 1 or 2, or none. Of `native` only the width and height are read.
std::optional<BigUIMode> plan(std::int64_t level, const BigUIMode& native, const std::vector<BigUIMode>& modes);

} // namespace veltrik::BigUIPlanner
