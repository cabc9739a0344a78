#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrik {

// Ways the controller can place the focused window. The wire byte is the case position + 1.
enum class WindowTileAction : std::uint8_t {
    fill,
    left,
    right,
    top,
    bottom,
    leftThird,
    rightThird,
    leftTwoThirdsTop,
    rightTwoThirdsTop,
    center,
    restore,
};

// Every case, in declaration order.
inline constexpr WindowTileAction allWindowTileActions[] = {
    WindowTileAction::fill,        WindowTileAction::left,           WindowTileAction::right,
    WindowTileAction::top,         WindowTileAction::bottom,         WindowTileAction::leftThird,
    WindowTileAction::rightThird,  WindowTileAction::leftTwoThirdsTop, WindowTileAction::rightTwoThirdsTop,
    WindowTileAction::center,      WindowTileAction::restore,
};

// The raw value: the case name ("fill", "leftThird", ...).
std::string_view rawValue(WindowTileAction action);
inline std::string_view caseName(WindowTileAction action) { return rawValue(action); }

// Exact, case-sensitive match of a case name; any other text gives nothing.
std::optional<WindowTileAction> windowTileAction(std::string_view rawValue);

// The byte that carries the action in a window command: 1 to 11.
constexpr std::uint8_t wireValue(WindowTileAction action) { return std::uint8_t(std::uint8_t(action) + 1); }

// The action whose wire byte this is; 0 and 12 to 255 give nothing.
constexpr std::optional<WindowTileAction> windowTileActionFromWire(std::uint8_t wireValue) {
    if (wireValue < 1 || wireValue > 11) return std::nullopt;
    return WindowTileAction(wireValue - 1);
}

} // namespace veltrik
