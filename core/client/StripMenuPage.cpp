/*
 * Defines the strip's pages: their names, the items each one shows and whether an action closes
 * them. The full list for a page is built afresh on each call, and the overload with allTools
 * filters that list. StripMenuState uses the closing rule to decide where a tap leads.
 */
#include "core/client/StripMenuPage.hpp"

#include "core/client/StripItem.hpp"

#include <algorithm>

namespace veltrik {

std::string_view rawValue(StripMenuPage page) {
    switch (page) {
    case StripMenuPage::main: return "main";
    case StripMenuPage::desktops: return "desktops";
    case StripMenuPage::edit: return "edit";
    case StripMenuPage::resize: return "resize";
    case StripMenuPage::more: return "more";
    }
    return "";
}

// Searches by way of rawValue, so names are written in one place only. A new page must also join
// allStripMenuPages to be found.
std::optional<StripMenuPage> stripMenuPage(std::string_view raw) {
    for (auto page : allStripMenuPages)
        if (rawValue(page) == raw) return page;
    return std::nullopt;
}

// The edit page stays open, so select and then copy can be tapped in a row.
bool closesAfterAction(StripMenuPage page) {
    return page == StripMenuPage::desktops || page == StripMenuPage::resize || page == StripMenuPage::more;
}

std::vector<StripItem> items(StripMenuPage page) {
    using I = StripItem;
    switch (page) {
    case StripMenuPage::main:
        return {I::mission(), I::desktopsMenu(), I::click(),  I::rightClick(), I::move(),
                I::pinchSize(), I::editMenu(),   I::resizeMenu(), I::zoomIn(), I::zoomOut(),
                I::keyboard(), I::mic(),         I::moreMenu()};
    case StripMenuPage::desktops: {
        std::vector<StripItem> list = {I::back(), I::previousDesktop(), I::nextDesktop()};
        // Adds desktops 1 to 6, which makes ten items with the four fixed ones.
        for (std::int64_t n = 1; n <= 6; ++n) list.push_back(I::desktop(n));
        list.push_back(I::showDesktop());
        return list;
    }
    case StripMenuPage::edit:
        return {I::back(), I::select(), I::smartVoice(), I::copy(), I::cut(),
                I::paste(), I::iPadPaste(), I::undo(), I::scrollUp(), I::scrollDown()};
    case StripMenuPage::resize: {
        std::vector<StripItem> list = {I::back()};
        // Tiles appear in the order of allWindowTileActions, after back.
        for (auto action : allWindowTileActions) list.push_back(I::tile(action));
        return list;
    }
    case StripMenuPage::more: return {I::back(), I::bigUI(), I::debug(), I::quit()};
    }
    return {};
}

std::vector<StripItem> items(StripMenuPage page, bool allTools) {
    std::vector<StripItem> list = items(page);
    if (allTools) return list;
    // Matches by item, not by page. The main page drops from 13 items to 11, and the resize page
    // loses its third-width tiles.
    const auto advanced = [](const StripItem& item) {
        if (item == StripItem::move() || item == StripItem::pinchSize()) return true;
        const auto* tile = std::get_if<StripItem::Tile>(&item.value);
        return tile && (tile->action == WindowTileAction::leftThird || tile->action == WindowTileAction::rightThird ||
                        tile->action == WindowTileAction::leftTwoThirdsTop ||
                        tile->action == WindowTileAction::rightTwoThirdsTop);
    };
    // remove_if keeps the remaining items in display order; erase then cuts off the leftover tail.
    list.erase(std::remove_if(list.begin(), list.end(), advanced), list.end());
    return list;
}

} // namespace veltrik
