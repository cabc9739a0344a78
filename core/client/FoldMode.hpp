#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace veltrik {

// How a foldable phone is held: opened flat, half folded like a laptop, or closed.
enum class FoldMode : std::uint8_t { unfolded, laptopPose, closed };

inline constexpr FoldMode allFoldModes[] = {FoldMode::unfolded, FoldMode::laptopPose, FoldMode::closed};

// The case name.
std::string_view rawValue(FoldMode mode);
// Exact, case-sensitive match of a raw value.
std::optional<FoldMode> foldMode(std::string_view rawValue);

} // namespace veltrik

template <> struct std::hash<veltrik::FoldMode> {
    std::size_t operator()(veltrik::FoldMode mode) const { return std::hash<std::string_view>{}(veltrik::rawValue(mode)); }
};
