#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace veltrik {

// The four directions of a two-headed resize cursor.
enum class ResizeAxis : std::uint8_t { horizontal, vertical, diagonalNWSE, diagonalNESW };

inline constexpr ResizeAxis allResizeAxes[] = {ResizeAxis::horizontal, ResizeAxis::vertical, ResizeAxis::diagonalNWSE,
                                               ResizeAxis::diagonalNESW};

std::string_view rawValue(ResizeAxis axis);
inline std::string_view caseName(ResizeAxis axis) { return rawValue(axis); }
std::optional<ResizeAxis> resizeAxis(std::string_view rawValue);
// An arrow showing the axis: "↔", "↕", "⤡", "⤢".
std::string_view symbol(ResizeAxis axis);
// Degrees from the x axis with y downward: 0, 90, 45, -45.
double angle(ResizeAxis axis);

} // namespace veltrik

template <> struct std::hash<veltrik::ResizeAxis> {
    std::size_t operator()(veltrik::ResizeAxis axis) const {
        return std::hash<std::string_view>{}(veltrik::rawValue(axis));
    }
};
