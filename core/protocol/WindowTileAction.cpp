/*
 * Turns window tile actions into text names and back. The reverse lookup compares against the
 * names the switch gives, so the two directions cannot drift apart, but an action missing from the
 * list of all actions would not be found by name.
 */
#include "core/protocol/WindowTileAction.hpp"

namespace veltrik {

std::string_view rawValue(WindowTileAction action) {
    switch (action) {
    case WindowTileAction::fill: return "fill";
    case WindowTileAction::left: return "left";
    case WindowTileAction::right: return "right";
    case WindowTileAction::top: return "top";
    case WindowTileAction::bottom: return "bottom";
    case WindowTileAction::leftThird: return "leftThird";
    case WindowTileAction::rightThird: return "rightThird";
    case WindowTileAction::leftTwoThirdsTop: return "leftTwoThirdsTop";
    case WindowTileAction::rightTwoThirdsTop: return "rightTwoThirdsTop";
    case WindowTileAction::center: return "center";
    case WindowTileAction::restore: return "restore";
    }
    // Only a value outside the enumeration gets here.
    return "";
}

std::optional<WindowTileAction> windowTileAction(std::string_view raw) {
    for (auto action : allWindowTileActions)
        if (rawValue(action) == raw) return action;
    return std::nullopt;
}

} // namespace veltrik
