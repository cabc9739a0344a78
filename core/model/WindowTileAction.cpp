/*
 * Turns a window placement action into its names, its target rectangle and its keyboard shortcut.
 * The lookups are switches over the same enum, so a new action needs an entry in each that
 * applies. frame computes real screen edges and floors them, while unitFrame gives matching
 * fractions for a preview. The shortcut functions build on keysym and equivalentKey, which must
 * name the same key for an action.
 */
#include "core/model/WindowTileAction.hpp"

#include <cmath>

namespace veltrik {

namespace {

using A = WindowTileAction;

constexpr double oneThird = 1.0 / 3.0;
constexpr double twoThirds = 2.0 / 3.0;

// Tiles are described by their edges, not by origin and size, so that a shared edge is rounded the
// same way for both neighbours.
struct Edges {
    double left, top, right, bottom;
};

// Sizes come from the floored edges. On a visible width of 1001 at x 0, left spans 0 to 500 and
// right spans 500 to 1001, so their widths are 500 and 501 with no gap or overlap. Flooring the
// widths separately would lose a point.
Rect flooredRect(Edges e) {
    const double left = std::floor(e.left), top = std::floor(e.top);
    return Rect{{left, top}, {std::floor(e.right) - left, std::floor(e.bottom) - top}};
}

} // namespace

std::string_view rawValue(WindowTileAction action) {
    switch (action) {
    case A::fill: return "fill";
    case A::left: return "left";
    case A::right: return "right";
    case A::top: return "top";
    case A::bottom: return "bottom";
    case A::leftThird: return "leftThird";
    case A::rightThird: return "rightThird";
    case A::leftTwoThirdsTop: return "leftTwoThirdsTop";
    case A::rightTwoThirdsTop: return "rightTwoThirdsTop";
    case A::center: return "center";
    case A::restore: return "restore";
    }
    // Reached only for a value outside the enum, such as one made by a cast.
    return "";
}

std::optional<WindowTileAction> windowTileAction(std::string_view raw) {
    // Searching through rawValue keeps the names in one place, so parsing and printing cannot
    // drift apart.
    for (auto action : allWindowTileActions)
        if (rawValue(action) == raw) return action;
    return std::nullopt;
}

std::string_view title(WindowTileAction action) {
    switch (action) {
    case A::fill: return "Fill";
    case A::left: return "Left";
    case A::right: return "Right";
    case A::top: return "Top";
    case A::bottom: return "Bottom";
    case A::leftThird: return "Left Third";
    case A::rightThird: return "Right Third";
    case A::leftTwoThirdsTop: return "Left Two Thirds, Top Two Thirds";
    case A::rightTwoThirdsTop: return "Right Two Thirds, Top Two Thirds";
    case A::center: return "Center";
    case A::restore: return "Return to Previous Size";
    }
    return "";
}

std::string_view shortTitle(WindowTileAction action) {
    switch (action) {
    case A::fill: return "Full";
    case A::left: return "Left \u00BD";
    case A::right: return "Right \u00BD";
    case A::top: return "Top \u00BD";
    case A::bottom: return "Bottom \u00BD";
    case A::leftThird: return "Left \u2153";
    case A::rightThird: return "Right \u2153";
    case A::leftTwoThirdsTop: return "L \u2154 top";
    case A::rightTwoThirdsTop: return "R \u2154 top";
    case A::center: return "Center";
    case A::restore: return "Restore";
    }
    return "";
}

// Complementary tiles use the same expression for the edge they share. At width 1000 and x 0,
// leftThird ends at 333 where rightTwoThirdsTop starts, and leftTwoThirdsTop ends at 666 where
// rightThird starts, which makes rightThird 334 wide.
std::optional<Rect> frame(WindowTileAction action, const Rect& visible, const Rect& window) {
    const double x = visible.origin.x, y = visible.origin.y, w = visible.size.width, h = visible.size.height;
    switch (action) {
    case A::fill: return flooredRect({x, y, x + w, y + h});
    case A::left: return flooredRect({x, y, x + w * 0.5, y + h});
    case A::right: return flooredRect({x + w * 0.5, y, x + w, y + h});
    case A::top: return flooredRect({x, y, x + w, y + h * 0.5});
    case A::bottom: return flooredRect({x, y + h * 0.5, x + w, y + h});
    case A::leftThird: return flooredRect({x, y, x + w * oneThird, y + h});
    case A::rightThird: return flooredRect({x + w * twoThirds, y, x + w, y + h});
    case A::leftTwoThirdsTop: return flooredRect({x, y, x + w * twoThirds, y + h * twoThirds});
    case A::rightTwoThirdsTop: return flooredRect({x + w * oneThird, y, x + w, y + h * twoThirds});
    case A::center: {
        // The window keeps its size, shrunk to the visible frame where it is larger.
        const double width = std::floor(w < window.size.width ? w : window.size.width);
        const double height = std::floor(h < window.size.height ? h : window.size.height);
        // Half of the leftover space goes on each side: an 800 by 600 window in a 1440 by 900
        // frame at the origin lands at (320, 150). A window at least as large as the frame has no
        // leftover and starts at the frame's own floored origin.
        return Rect{{std::floor(x + (w - width) * 0.5), std::floor(y + (h - height) * 0.5)}, {width, height}};
    }
    // The earlier frame is not known here, so the caller has to handle restore itself.
    case A::restore: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Rect> unitFrame(WindowTileAction action) {
    switch (action) {
    case A::fill: return Rect{{0, 0}, {1, 1}};
    case A::left: return Rect{{0, 0}, {0.5, 1}};
    case A::right: return Rect{{0.5, 0}, {0.5, 1}};
    case A::top: return Rect{{0, 0}, {1, 0.5}};
    case A::bottom: return Rect{{0, 0.5}, {1, 0.5}};
    case A::leftThird: return Rect{{0, 0}, {oneThird, 1}};
    case A::rightThird: return Rect{{twoThirds, 0}, {oneThird, 1}};
    case A::leftTwoThirdsTop: return Rect{{0, 0}, {twoThirds, twoThirds}};
    case A::rightTwoThirdsTop: return Rect{{oneThird, 0}, {twoThirds, twoThirds}};
    // No window size is available for a preview, so center is drawn at a fixed size with equal
    // margins: 0.25 left and right, 0.2 above and below.
    case A::center: return Rect{{0.25, 0.2}, {0.5, 0.6}};
    case A::restore: return std::nullopt;
    }
    return std::nullopt;
}

bool isBasic(WindowTileAction action) {
    for (auto basic : windowTileActionBasicCases)
        if (basic == action) return true;
    return false;
}

std::uint32_t keysym(WindowTileAction action) {
    switch (action) {
    // The letter values here are the ASCII codes of "f", "c" and "r", the same letters
    // equivalentKey returns, so change both together.
    case A::fill: return 0x66;
    case A::left: return Keysym::left;
    case A::right: return Keysym::right;
    case A::top: return Keysym::up;
    case A::bottom: return Keysym::down;
    case A::center: return 0x63;
    case A::restore: return 0x72;
    // Zero marks an action without a shortcut, and shortcutEvents tests for it.
    default: return 0;
    }
}

namespace {

// The key part of the key equivalent.
std::string_view equivalentKey(WindowTileAction action) {
    // The arrow actions use private-use code points for the arrow keys, not the printable arrows
    // that shortcutText shows.
    switch (action) {
    case A::fill: return "f";
    case A::left: return "\uF702";
    case A::right: return "\uF703";
    case A::top: return "\uF700";
    case A::bottom: return "\uF701";
    case A::center: return "c";
    case A::restore: return "r";
    // The explicit length is needed: built from the literal alone, the view would stop at the null
    // character and be empty.
    default: return std::string_view("\0", 1);
    }
}

} // namespace

// The string keeps an embedded null character, so for the thirds it is four characters long and
// must not be handled as a C string.
std::string keyEquivalent(WindowTileAction action) { return "^~@" + std::string(equivalentKey(action)); }

std::string menuPath(WindowTileAction action) {
    // A hex escape swallows every hex digit that follows it. "W" and "M" end it here, but a menu
    // name starting with A to F right after the escape would need a split literal.
    return "\x1BWindow\x1BMove & Resize\x1B" + std::string(title(action));
}

std::string shortcutText(WindowTileAction action) {
    std::string text = "\u2303\u2325\u2318";
    // The arrows need their own cases because equivalentKey returns private-use characters for
    // them, which are not meant for display.
    switch (action) {
    case A::left: return text + "\u2190";
    case A::right: return text + "\u2192";
    case A::top: return text + "\u2191";
    case A::bottom: return text + "\u2193";
    default: {
        // Only plain ASCII letters and U+0000 remain here, so ASCII upper-casing is all it takes.
        for (char c : equivalentKey(action)) text += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        return text;
    }
    }
}

std::vector<KeyEvent> shortcutEvents(WindowTileAction action, bool useAlternativeKeysyms) {
    const std::uint32_t key = keysym(action);
    // Without this exit the thirds would press and release the modifiers around a key that does
    // not exist.
    if (key == 0) return {};
    std::vector<KeyEvent> events;
    // For left this gives eight events: control, option and command down, the left arrow down and
    // up, then command, option and control up. Each press has its release, so no modifier stays
    // held.
    for (auto m : windowTileActionShortcutModifiers) events.push_back({veltrik::keysym(m, useAlternativeKeysyms), true});
    events.push_back({key, true});
    events.push_back({key, false});
    for (auto it = std::rbegin(windowTileActionShortcutModifiers); it != std::rend(windowTileActionShortcutModifiers);
         ++it)
        events.push_back({veltrik::keysym(*it, useAlternativeKeysyms), false});
    return events;
}

} // namespace veltrik
