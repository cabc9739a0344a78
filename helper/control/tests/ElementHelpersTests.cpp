/*
 * Checks how the element helpers turn accessibility and desktop state into answers: a selection
 * with its boxes, the character under a point, a rectangle in video pixels, a screen's visible
 * frame, and the focused element or window. The state lives in memory, so a test sets fields on a
 * node or the desktop and calls a helper directly. HelpersTest gives its tests a focused text
 * field to work on; the videoRect and visibleFrame tests do without it.
 */
#include "helper/control/ElementHelpers.hpp"
#include "helper/control/tests/WindowFixture.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using veltrik::testing::WindowFixture;

namespace {

constexpr std::int32_t app = 6161;
// Both sizes are equal and the origin is zero, so expected rectangles are the character bounds
// unscaled.
const HelperDisplayMapping identity{{1440, 900}, {0, 0}, {1440, 900}};

struct HelpersTest : ::testing::Test {
    WindowFixture f;
    std::int64_t field = 0;
    Element element;
    void SetUp() override {
        field = f.focusText(app);
        element = f.ax->element(field);
    }
    MemoryAccessibility::Node& node() { return f.ax->node(field); }
};

TEST_F(HelpersTest, SelectionRecordCases) {
    struct Case {
        const char* what;
        std::optional<TextRange> range;
        std::vector<std::int64_t> bounded; // indices with character bounds
        HelperSelectionInfo expected;
    };
    const Rect r0{{0, 0}, {8, 16}}, r4{{32, 0}, {8, 16}};
    // Only the boxes of the first and last characters matter: {0, 5} ends at 0 + 5 - 1 = 4, and
    // {-3, 8} ends at -3 + 8 - 1 = 4 too while its start is raised to 0, so bounds for 0 and 4 are
    // enough there.
    const Case cases[] = {
        {"no range", std::nullopt, {0, 1, 2, 3, 4}, {}},
        {"a caret", TextRange{3, 0}, {0, 1, 2, 3, 4}, {true, 3, 0, {}, {}}},
        {"a negative length", TextRange{3, -2}, {0, 1, 2, 3, 4}, {true, 3, 0, {}, {}}},
        {"a selection", TextRange{0, 5}, {0, 1, 2, 3, 4}, {true, 0, 5, r0, r4}},
        {"its last character without bounds", TextRange{0, 5}, {0, 1, 2, 3}, {false, 0, 5, {}, {}}},
        {"a negative location asks for index 0", TextRange{-3, 8}, {0, 4}, {true, 0, 8, r0, r4}},
        {"a huge length is clamped", TextRange{0, std::int64_t(1) << 40}, {0}, {false, 0, 0xFFFFFFFFu, {}, {}}},
    };
    for (const auto& c : cases) {
        node().selection = c.range;
        // The cases share one node, so bounds left from the case before would hide a missing one.
        node().characterBounds.clear();
        for (auto i : c.bounded) node().characterBounds[i] = Rect{{8.0 * i, 0}, {8, 16}};
        EXPECT_EQ(selectionInfo(*f.ax, element, identity), c.expected) << c.what;
    }
    // Bounds without a height (a trailing line break) count as none.
    node().selection = TextRange{0, 5};
    node().characterBounds[4] = Rect{{32, 0}, {8, 0}};
    EXPECT_FALSE(selectionInfo(*f.ax, element, identity).supported);
}

TEST_F(HelpersTest, CharacterIndexTakesTheNextCaretOnlyPastTheMiddle) {
    node().characterBounds[5] = Rect{{50, 0}, {10, 16}};
    // The hit test answers index 5 for every point, so the results differ only by the point's x
    // against the box's middle, 50 + 10 / 2 = 55.
    node().rangeAt = [](Point) { return TextRange{5, 1}; };
    EXPECT_EQ(characterIndex(*f.ax, element, {55, 5}), 5);
    EXPECT_EQ(characterIndex(*f.ax, element, {55.1, 5}), 6);
    EXPECT_EQ(characterIndex(*f.ax, element, {50, 5}), 5);
    node().characterBounds.clear();
    EXPECT_EQ(characterIndex(*f.ax, element, {55.1, 5}), 5); // no bounds: the location itself
    node().rangeAt = nullptr;
    EXPECT_EQ(characterIndex(*f.ax, element, {55, 5}), std::nullopt);
}

TEST(VideoRect, MapsCornersAndGivesZeroWithoutADisplaySize) {
    const Rect r{{110, 220}, {30, 40}};
    EXPECT_EQ(videoRect({{2880, 1800}, {100, 200}, {1440, 900}}, r), (Rect{{20, 40}, {60, 80}}));
    EXPECT_EQ(videoRect({{1920, 1080}, {0, 0}, {0, 900}}, r), Rect{});
    EXPECT_EQ(videoRect({{1920, 1080}, {0, 0}, {1440, 0}}, r), Rect{});
    // Not clamped to the video frame.
    EXPECT_EQ(videoRect({{100, 100}, {0, 0}, {100, 100}}, Rect{{-10, 90}, {20, 20}}), (Rect{{-10, 90}, {20, 20}}));
}

TEST(VisibleFrame, TheScreenWithMostOfTheWindowWinsAndTheFirstTakesTies) {
    WindowFixture f;
    const ScreenFrames a{{{0, 0}, {1000, 800}}, {{0, 30}, {1000, 770}}};
    const ScreenFrames b{{{1000, 0}, {1000, 800}}, {{1000, 0}, {1000, 760}}};
    f.desktop->screenList = {a, b};
    EXPECT_EQ(visibleFrame(*f.desktop, {{900, 100}, {200, 100}}), a.visible); // equal halves
    // The window spans x 950 to 1150: 50 points of it lie on a and 150 on b.
    EXPECT_EQ(visibleFrame(*f.desktop, {{950, 100}, {200, 100}}), b.visible);
    EXPECT_EQ(visibleFrame(*f.desktop, {{5000, 5000}, {200, 100}}), a.visible); // on no screen
    f.desktop->screenList.clear();
    EXPECT_EQ(visibleFrame(*f.desktop, {{0, 0}, {10, 10}}), std::nullopt);
}

TEST_F(HelpersTest, TheHelperInFrontHasNoFocusedElementOrWindow) {
    f.addWindow(1, app, {{0, 0}, {100, 100}});
    f.activate(app, 1);
    EXPECT_TRUE(focusedElement(*f.ax, *f.desktop, f.own));
    f.activate(f.own, 1);
    // The helper gets a focused element of its own, so the empty answer below comes from who is in
    // front, not from a missing focus.
    f.ax->setFocus(f.own, field);
    EXPECT_FALSE(focusedElement(*f.ax, *f.desktop, f.own));
    EXPECT_FALSE(focusedWindow(*f.desktop, f.own));
    f.desktop->frontmost = 0;
    EXPECT_FALSE(focusedElement(*f.ax, *f.desktop, f.own));
}

TEST_F(HelpersTest, WithoutAFocusedWindowTheMainWindowIsTaken) {
    // Another process's window is added first, so taking the first window regardless of its owner
    // would give 1 instead of 2.
    f.addWindow(1, app + 1, {{0, 0}, {100, 100}});
    f.addWindow(2, app, {{0, 0}, {100, 100}});
    f.addWindow(3, app, {{0, 0}, {100, 100}});
    f.desktop->frontmost = app;
    EXPECT_EQ(focusedWindow(*f.desktop, f.own), (TargetWindow{2, app}));
    f.desktop->focused[app] = 3;
    EXPECT_EQ(focusedWindow(*f.desktop, f.own), (TargetWindow{3, app}));
}

} // namespace
