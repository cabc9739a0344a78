/*
 * Maps each resize axis to a name, an arrow and an angle, and finds an axis again by its name.
 */
#include "core/client/ResizeAxis.hpp"

namespace veltrik {

std::string_view rawValue(ResizeAxis axis) {
    switch (axis) {
    case ResizeAxis::horizontal: return "horizontal";
    case ResizeAxis::vertical: return "vertical";
    case ResizeAxis::diagonalNWSE: return "diagonalNWSE";
    case ResizeAxis::diagonalNESW: return "diagonalNESW";
    }
    return "";
}

// The comparison is exact and case-sensitive, so "Horizontal" finds nothing.
std::optional<ResizeAxis> resizeAxis(std::string_view raw) {
    for (auto axis : allResizeAxes)
        if (rawValue(axis) == raw) return axis;
    return std::nullopt;
}

std::string_view symbol(ResizeAxis axis) {
    switch (axis) {
    case ResizeAxis::horizontal: return "\u2194";
    case ResizeAxis::vertical: return "\u2195";
    case ResizeAxis::diagonalNWSE: return "\u2921";
    case ResizeAxis::diagonalNESW: return "\u2922";
    }
    return "";
}

double angle(ResizeAxis axis) {
    switch (axis) {
    case ResizeAxis::horizontal: return 0;
    case ResizeAxis::vertical: return 90;
    case ResizeAxis::diagonalNWSE: return 45;
    // With y pointing down, a positive angle turns clockwise on screen, so the line rising to the
    // right is the negative one.
    case ResizeAxis::diagonalNESW: return -45;
    }
    return 0;
}

} // namespace veltrik
