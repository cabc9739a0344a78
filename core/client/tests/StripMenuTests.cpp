/*
 * Checks a paged menu from its data up to its navigation. A page yields an ordered list of items,
 * an item may name a submenu page, and the state combines the two: handling an item opens its
 * submenu, goes back, or returns to the main page if the current page closes after an action. The
 * item lists are compared as text through the names helper, which keeps long mismatches readable.
 * The navigation table relies on the same closing rules that are tested on their own.
 */
#include "core/client/StripItem.hpp"
#include "core/client/StripMenuPage.hpp"
#include "core/client/StripMenuState.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace veltrik {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// StripItem. Without it a failed comparison would not show the item's name.
inline void PrintTo(const StripItem& item, std::ostream* os) {
    *os << caseName(item);
    // Desktop and tile items carry a value that caseName leaves out, so it is added in brackets;
    // desktop(3) and desktop(4) would otherwise print alike.
    if (const auto* d = std::get_if<StripItem::Desktop>(&item.value)) *os << "(" << d->number << ")";
    if (const auto* t = std::get_if<StripItem::Tile>(&item.value)) *os << "(" << rawValue(t->action) << ")";
}
} // namespace veltrik

using namespace veltrik;

namespace {

// Writes items in the same form as PrintTo above, such as desktop(3) or tile(left). The expected
// lists spell out these strings, so a change to the format must be made there too.
std::vector<std::string> names(const std::vector<StripItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        std::string name(caseName(item));
        if (const auto* d = std::get_if<StripItem::Desktop>(&item.value)) name += "(" + std::to_string(d->number) + ")";
        if (const auto* t = std::get_if<StripItem::Tile>(&item.value)) name += "(" + std::string(rawValue(t->action)) + ")";
        out.push_back(name);
    }
    return out;
}

using Names = std::vector<std::string>;

} // namespace

TEST(StripMenuPage, ItemsInDisplayOrder) {
    const Names main = {"mission", "desktopsMenu", "click",   "rightClick", "move",     "pinchSize", "editMenu",
                        "resizeMenu", "zoomIn",    "zoomOut", "keyboard",   "mic",      "moreMenu"};
    const Names desktops = {"back",       "previousDesktop", "nextDesktop", "desktop(1)", "desktop(2)",
                            "desktop(3)", "desktop(4)",      "desktop(5)",  "desktop(6)", "showDesktop"};
    const Names edit = {"back", "select", "smartVoice", "copy", "cut", "paste", "iPadPaste", "undo", "scrollUp",
                        "scrollDown"};
    const Names resize = {"back",
                          "tile(fill)",
                          "tile(left)",
                          "tile(right)",
                          "tile(top)",
                          "tile(bottom)",
                          "tile(leftThird)",
                          "tile(rightThird)",
                          "tile(leftTwoThirdsTop)",
                          "tile(rightTwoThirdsTop)",
                          "tile(center)",
                          "tile(restore)"};
    const Names more = {"back", "bigUI", "debug", "quit"};
    EXPECT_EQ(names(items(StripMenuPage::main)), main);
    EXPECT_EQ(names(items(StripMenuPage::desktops)), desktops);
    EXPECT_EQ(names(items(StripMenuPage::edit)), edit);
    EXPECT_EQ(names(items(StripMenuPage::resize)), resize);
    EXPECT_EQ(names(items(StripMenuPage::more)), more);
    EXPECT_EQ(items(StripMenuPage::main).size(), 13u);
    EXPECT_EQ(items(StripMenuPage::resize).size(), 12u);

    // Passing true must equal leaving the argument out, which pins the default.
    for (auto page : allStripMenuPages) EXPECT_EQ(items(page, true), items(page)) << rawValue(page);
    // With false the main page loses move and pinchSize, going from 13 items to 11. The resize
    // page loses the two thirds and the two two-thirds tiles, going from 12 to 8. What remains
    // keeps its order.
    EXPECT_EQ(names(items(StripMenuPage::main, false)),
              (Names{"mission", "desktopsMenu", "click", "rightClick", "editMenu", "resizeMenu", "zoomIn", "zoomOut",
                     "keyboard", "mic", "moreMenu"}));
    EXPECT_EQ(names(items(StripMenuPage::resize, false)),
              (Names{"back", "tile(fill)", "tile(left)", "tile(right)", "tile(top)", "tile(bottom)", "tile(center)",
                     "tile(restore)"}));
    // The other three pages hold nothing that depends on the flag.
    for (auto page : {StripMenuPage::desktops, StripMenuPage::edit, StripMenuPage::more})
        EXPECT_EQ(items(page, false), items(page)) << rawValue(page);
}

TEST(StripMenuPage, RawValuesAndClosing) {
    const char* raw[] = {"main", "desktops", "edit", "resize", "more"};
    // Walks both arrays by index, so the order of allStripMenuPages is fixed here along with the
    // names. Each name must also turn back into the same page.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rawValue(allStripMenuPages[i]), raw[i]);
        EXPECT_EQ(stripMenuPage(raw[i]), allStripMenuPages[i]);
    }
    // The lookup takes exact names only: it neither ignores case nor trims spaces, and back is the
    // name of an item, not of a page.
    for (const char* bad : {"Main", "mAin", "MAIN", "", "main ", "back"}) EXPECT_EQ(stripMenuPage(bad), std::nullopt) << bad;
    // Main has nowhere to return to, and edit stays open so that several actions can follow one
    // another. The other three pages close after one action.
    EXPECT_FALSE(closesAfterAction(StripMenuPage::main));
    EXPECT_TRUE(closesAfterAction(StripMenuPage::desktops));
    EXPECT_FALSE(closesAfterAction(StripMenuPage::edit));
    EXPECT_TRUE(closesAfterAction(StripMenuPage::resize));
    EXPECT_TRUE(closesAfterAction(StripMenuPage::more));
}

TEST(StripItem, EqualityHashingAndSubmenus) {
    // The carried number or action is part of equality, not just the kind of item.
    EXPECT_EQ(StripItem::desktop(3), StripItem::desktop(3));
    EXPECT_NE(StripItem::desktop(3), StripItem::desktop(4));
    EXPECT_EQ(StripItem::tile(WindowTileAction::left), StripItem::tile(WindowTileAction::left));
    EXPECT_NE(StripItem::tile(WindowTileAction::left), StripItem::tile(WindowTileAction::right));
    EXPECT_NE(StripItem::copy(), StripItem::cut());

    std::unordered_set<StripItem> set;
    for (auto page : allStripMenuPages)
        for (const auto& item : items(page)) set.insert(item);
    // Every listed item once: back is on four pages, the rest on one.
    EXPECT_EQ(set.size(), 13u + 1 + 9 + 9 + 11 + 3);
    EXPECT_TRUE(set.contains(StripItem::desktop(6)));
    EXPECT_FALSE(set.contains(StripItem::desktop(7)));
    EXPECT_FALSE(set.contains(StripItem::drag())) << "drag is on no page";

    EXPECT_EQ(StripItem::desktopsMenu().submenu(), StripMenuPage::desktops);
    EXPECT_EQ(StripItem::editMenu().submenu(), StripMenuPage::edit);
    EXPECT_EQ(StripItem::resizeMenu().submenu(), StripMenuPage::resize);
    EXPECT_EQ(StripItem::moreMenu().submenu(), StripMenuPage::more);
    for (const auto& item : set) {
        // Skips the four items that open a page, which were checked one by one above. Any other
        // listed item must have no submenu, or handling it would change the page instead of
        // acting.
        if (!std::holds_alternative<StripItem::DesktopsMenu>(item.value) &&
            !std::holds_alternative<StripItem::EditMenu>(item.value) &&
            !std::holds_alternative<StripItem::ResizeMenu>(item.value) &&
            !std::holds_alternative<StripItem::MoreMenu>(item.value)) {
            EXPECT_EQ(item.submenu(), std::nullopt) << caseName(item);
        }
    }
    EXPECT_EQ(caseName(StripItem::iPadPaste()), "iPadPaste");
    EXPECT_EQ(caseName(StripItem::quit()), "quit");
    // The number is left out here, so caseName alone cannot tell two desktops apart.
    EXPECT_EQ(caseName(StripItem::desktop(2)), "desktop");
}

// Handle returns whether the page changed, not whether the item was known: back on main and
// moreMenu on the more page both return false. Submenu items open their page from wherever they
// are handled. For a plain action the current page decides, not the item: copy stays on edit but
// closes the more page.
TEST(StripMenuState, HandleForEachKindOfItem) {
    struct Case {
        StripMenuPage from;
        StripItem item;
        StripMenuPage to;
        bool changed;
    } cases[] = {
        {StripMenuPage::main, StripItem::back(), StripMenuPage::main, false},
        {StripMenuPage::edit, StripItem::back(), StripMenuPage::main, true},
        {StripMenuPage::more, StripItem::back(), StripMenuPage::main, true},
        {StripMenuPage::main, StripItem::desktopsMenu(), StripMenuPage::desktops, true},
        {StripMenuPage::main, StripItem::editMenu(), StripMenuPage::edit, true},
        {StripMenuPage::main, StripItem::resizeMenu(), StripMenuPage::resize, true},
        {StripMenuPage::main, StripItem::moreMenu(), StripMenuPage::more, true},
        {StripMenuPage::more, StripItem::moreMenu(), StripMenuPage::more, false},
        {StripMenuPage::edit, StripItem::resizeMenu(), StripMenuPage::resize, true},
        {StripMenuPage::edit, StripItem::copy(), StripMenuPage::edit, false},
        {StripMenuPage::edit, StripItem::scrollDown(), StripMenuPage::edit, false},
        {StripMenuPage::main, StripItem::click(), StripMenuPage::main, false},
        {StripMenuPage::main, StripItem::drag(), StripMenuPage::main, false},
        {StripMenuPage::resize, StripItem::tile(WindowTileAction::left), StripMenuPage::main, true},
        {StripMenuPage::desktops, StripItem::desktop(3), StripMenuPage::main, true},
        {StripMenuPage::desktops, StripItem::showDesktop(), StripMenuPage::main, true},
        {StripMenuPage::more, StripItem::bigUI(), StripMenuPage::main, true},
        {StripMenuPage::more, StripItem::copy(), StripMenuPage::main, true},  // from any source
    };
    for (const auto& c : cases) {
        // Each row gets a new state, so rows can be added or moved freely. Handle must run before
        // the page is read below.
        StripMenuState state{c.from};
        EXPECT_EQ(state.handle(c.item), c.changed) << rawValue(c.from) << " " << caseName(c.item);
        EXPECT_EQ(state.page, c.to) << rawValue(c.from) << " " << caseName(c.item);
    }
    StripMenuState state;
    EXPECT_EQ(state.page, StripMenuPage::main);
    state.handle(StripItem::editMenu());
    // Starts from the edit page, so a reset that did nothing would fail the comparison with a
    // default state, which is on main.
    state.reset();
    EXPECT_EQ(state, StripMenuState{});
}
