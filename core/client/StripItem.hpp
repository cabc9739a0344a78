/*
 * Models a button of the control strip as a variant with one empty struct per plain action, plus
 * two cases that carry data: a desktop number and a window tile action. Items are made by the
 * static factories and listed per page by items(). A tap is then resolved in StripMenuState, which
 * asks submenu() whether the item opens a page. Equality and the hash cover both the case and its
 * data, so items can be compared directly or used as keys in unordered containers.
 */
#pragma once

#include "core/client/StripMenuPage.hpp"
#include "core/model/WindowTileAction.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

namespace veltrik {

// One button of the control strip: an action, or a menu item that opens a page. What an action
// does and how it is drawn belong to the controller's interface.
struct StripItem {
    struct Mission { bool operator==(const Mission&) const = default; };
    // One of four cases that submenu() maps to a page, with EditMenu, ResizeMenu and MoreMenu. A
    // new menu item needs a branch there, or it is treated as an ordinary action.
    struct DesktopsMenu { bool operator==(const DesktopsMenu&) const = default; };
    struct Click { bool operator==(const Click&) const = default; };
    struct RightClick { bool operator==(const RightClick&) const = default; };
    struct Drag { bool operator==(const Drag&) const = default; };
    struct Move { bool operator==(const Move&) const = default; };
    struct PinchSize { bool operator==(const PinchSize&) const = default; };
    struct EditMenu { bool operator==(const EditMenu&) const = default; };
    struct ResizeMenu { bool operator==(const ResizeMenu&) const = default; };
    struct ScrollUp { bool operator==(const ScrollUp&) const = default; };
    struct ScrollDown { bool operator==(const ScrollDown&) const = default; };
    struct Keyboard { bool operator==(const Keyboard&) const = default; };
    struct Mic { bool operator==(const Mic&) const = default; };
    struct MoreMenu { bool operator==(const MoreMenu&) const = default; };
    struct ZoomIn { bool operator==(const ZoomIn&) const = default; };
    struct ZoomOut { bool operator==(const ZoomOut&) const = default; };
    // Gets no page from submenu(); StripMenuState tests for it by equality and goes to the main
    // page.
    struct Back { bool operator==(const Back&) const = default; };
    struct PreviousDesktop { bool operator==(const PreviousDesktop&) const = default; };
    struct NextDesktop { bool operator==(const NextDesktop&) const = default; };
    // The number is part of the item's identity, so desktop(2) and desktop(3) are different items.
    // The desktops page lists numbers 1 to 6, but the type itself accepts any value.
    struct Desktop {
        std::int64_t number = 0;
        bool operator==(const Desktop&) const = default;
    };
    struct ShowDesktop { bool operator==(const ShowDesktop&) const = default; };
    struct Select { bool operator==(const Select&) const = default; };
    struct Copy { bool operator==(const Copy&) const = default; };
    struct Cut { bool operator==(const Cut&) const = default; };
    struct Paste { bool operator==(const Paste&) const = default; };
    struct IPadPaste { bool operator==(const IPadPaste&) const = default; };
    struct Undo { bool operator==(const Undo&) const = default; };
    struct SmartVoice { bool operator==(const SmartVoice&) const = default; };
    struct BigUI { bool operator==(const BigUI&) const = default; };
    // One case serves all window layouts, told apart by action. The resize page makes one such
    // item per entry of allWindowTileActions.
    struct Tile {
        WindowTileAction action = WindowTileAction::fill;
        bool operator==(const Tile&) const = default;
    };
    struct Debug { bool operator==(const Debug&) const = default; };
    struct Quit { bool operator==(const Quit&) const = default; };

    // The order matters beyond this header: caseName uses the index to pick from a parallel table,
    // and the hash mixes the index in. Add a case together with its name at the same position in
    // that table. Mission comes first, so a default-constructed item is mission.
    std::variant<Mission, DesktopsMenu, Click, RightClick, Drag, Move, PinchSize, EditMenu, ResizeMenu, ScrollUp, ScrollDown,
                 Keyboard, Mic, MoreMenu, ZoomIn, ZoomOut, Back, PreviousDesktop, NextDesktop, Desktop, ShowDesktop, Select,
                 Copy, Cut, Paste, IPadPaste, Undo, SmartVoice, BigUI, Tile, Debug, Quit>
        value;

    // Each factory wraps its case in a StripItem, which lets page lists and comparisons be written
    // briefly, as in item == StripItem::back().
    static StripItem mission() { return {Mission{}}; }
    static StripItem desktopsMenu() { return {DesktopsMenu{}}; }
    static StripItem click() { return {Click{}}; }
    static StripItem rightClick() { return {RightClick{}}; }
    static StripItem drag() { return {Drag{}}; }
    static StripItem move() { return {Move{}}; }
    static StripItem pinchSize() { return {PinchSize{}}; }
    static StripItem editMenu() { return {EditMenu{}}; }
    static StripItem resizeMenu() { return {ResizeMenu{}}; }
    static StripItem scrollUp() { return {ScrollUp{}}; }
    static StripItem scrollDown() { return {ScrollDown{}}; }
    static StripItem keyboard() { return {Keyboard{}}; }
    static StripItem mic() { return {Mic{}}; }
    static StripItem moreMenu() { return {MoreMenu{}}; }
    static StripItem zoomIn() { return {ZoomIn{}}; }
    static StripItem zoomOut() { return {ZoomOut{}}; }
    static StripItem back() { return {Back{}}; }
    static StripItem previousDesktop() { return {PreviousDesktop{}}; }
    static StripItem nextDesktop() { return {NextDesktop{}}; }
    // Stores the number unchecked; keeping it within the desktops that exist is up to the caller.
    static StripItem desktop(std::int64_t number) { return {Desktop{number}}; }
    static StripItem showDesktop() { return {ShowDesktop{}}; }
    static StripItem select() { return {Select{}}; }
    static StripItem copy() { return {Copy{}}; }
    static StripItem cut() { return {Cut{}}; }
    static StripItem paste() { return {Paste{}}; }
    static StripItem iPadPaste() { return {IPadPaste{}}; }
    static StripItem undo() { return {Undo{}}; }
    static StripItem smartVoice() { return {SmartVoice{}}; }
    static StripItem bigUI() { return {BigUI{}}; }
    static StripItem tile(WindowTileAction action) { return {Tile{action}}; }
    static StripItem debug() { return {Debug{}}; }
    static StripItem quit() { return {Quit{}}; }

    // The page a menu item opens; none for every other item.
    std::optional<StripMenuPage> submenu() const;

    bool operator==(const StripItem&) const = default;
};

// The case name ("desktopsMenu", "tile"), without the payload.
std::string_view caseName(const StripItem& item);

} // namespace veltrik

// Declared next to the type so that code using unordered containers of items finds it; the body is
// in the .cpp, where the tile action's raw value is hashed.
template <> struct std::hash<veltrik::StripItem> {
    std::size_t operator()(const veltrik::StripItem& item) const;
};
