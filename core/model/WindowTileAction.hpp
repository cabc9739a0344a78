#pragma once

#include "core/input/KeyEvent.hpp"
#include "core/input/KeyModifier.hpp"
#include "core/base/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// fill, left, right, top, bottom, center and restore: the actions with a keyboard shortcut.
inline constexpr WindowTileAction windowTileActionBasicCases[] = {
    WindowTileAction::fill,   WindowTileAction::left,   WindowTileAction::right,   WindowTileAction::top,
    WindowTileAction::bottom, WindowTileAction::center, WindowTileAction::restore,
};

// The modifiers of every shortcut.
inline constexpr KeyModifier windowTileActionShortcutModifiers[] = {KeyModifier::control, KeyModifier::option,
                                                                    KeyModifier::command};

// Menu title ("Left Third") and short title ("Left ⅓").
std::string_view title(WindowTileAction action);
std::string_view shortTitle(WindowTileAction action);

// The target frame in the visible frame of the window's screen, both in display points with a
// top-left origin; each edge is floored on its own so neighbouring tiles meet exactly. Only center
// uses the window's frame (its size). Absent for restore.
std::optional<Rect> frame(WindowTileAction action, const Rect& visibleFrame, const Rect& windowFrame);

// The tile as a fraction of a unit square with a top-left origin, for previews; absent for restore.
std::optional<Rect> unitFrame(WindowTileAction action);

bool isBasic(WindowTileAction action);

// The shortcut key's keysym; 0 for the actions without one.
std::uint32_t keysym(WindowTileAction action);

// The shortcut in the key-equivalent notation of user-defined menu shortcuts: "^~@" and the key
// (U+0000 for the actions without one).
std::string keyEquivalent(WindowTileAction action);

// ESC "Window" ESC "Move & Resize" ESC title: the menu item that user-defined shortcut names.
std::string menuPath(WindowTileAction action);

// The shortcut for display, for example "⌃⌥⌘←" or "⌃⌥⌘F".
std::string shortcutText(WindowTileAction action);

// The key events that type the shortcut: modifiers down, the key down and up, modifiers up in
// reverse. With alternative keysyms option is Meta_L and command Hyper_L. Empty for the thirds.
std::vector<KeyEvent> shortcutEvents(WindowTileAction action, bool useAlternativeKeysyms);

} // namespace veltrik
