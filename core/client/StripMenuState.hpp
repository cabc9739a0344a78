#pragma once

#include "core/client/StripItem.hpp"
#include "core/client/StripMenuPage.hpp"

namespace veltrik {

// The control strip's current page.
struct StripMenuState {
    StripMenuPage page = StripMenuPage::main;

    // Moves to the page a tap on the item leads to: back to main, a menu item to its page, any
    // other item to main from a page that closes after an action. True when the page changed.
    bool handle(const StripItem& item);
    void reset() { page = StripMenuPage::main; }

    bool operator==(const StripMenuState&) const = default;
};

} // namespace veltrik
