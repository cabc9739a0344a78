/*
 * Works out where a tap leads, testing back and menu items before the closing rule, so a menu
 * item's own page wins.
 */
#include "core/client/StripMenuState.hpp"

namespace veltrik {

bool StripMenuState::handle(const StripItem& item) {
    StripMenuPage next = page;
    if (item == StripItem::back())
        next = StripMenuPage::main;
    else if (const auto submenu = item.submenu())
        next = *submenu;
    else if (closesAfterAction(page))
        next = StripMenuPage::main;
    // Compared before page is overwritten; back on the main page gives false.
    const bool changed = next != page;
    page = next;
    return changed;
}

} // namespace veltrik
