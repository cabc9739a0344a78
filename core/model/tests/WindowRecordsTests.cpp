/*
 * Checks that the records describing a window, its focus, its text selection and the commands sent
 * to it behave as plain values. Equality is tested by building a sample, changing one thing and
 * expecting a difference, so a field left out of a comparison shows up by name. Other tests cover
 * when a selection counts as visible, how raw numbers become a selection end, and the name given
 * to each kind of command. The cases share no mutable state and can run in any order.
 */
#include "core/model/HelperWindowRecords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace veltrik;

namespace {

// Returns a new record on each call, so one case cannot affect the next. The optional fields are
// filled and there are two windows because the changes below dereference the frame, title bar and
// focus and index windows[1]. Designated initialisers must stay in the order in which the fields
// are declared.
HelperWindowInfo sampleInfo() {
    return HelperWindowInfo{
        .appName = "TextEdit",
        .pid = 4242,
        .windowID = 77,
        .frame = Rect{{100, 50}, {800, 600}},
        .titleBar = Rect{{100, 50}, {800, 28}},
        .pixelsPerPoint = 2.0,
        .windows = {{12, Rect{{0, 0}, {300, 200}}}, {13, Rect{{40, 40}, {500, 400}}}},
        .focus = HelperFocusInfo{"AXTextArea", "", Rect{{110, 90}, {780, 550}}, true, 3},
    };
}

} // namespace

TEST(WindowRecords, WindowInfoEqualityTakesEveryFieldExactly) {
    struct Case {
        const char* name;
        // The generic lambdas in the table have different types; std::function lets one array hold
        // them, with auto resolved to HelperWindowInfo.
        std::function<void(HelperWindowInfo&)> change;
    };
    // Changes run from whole values down to the smallest possible step: nextafter(800.0, 1e9) is
    // the very next double above 800, about 1.1e-13 away. A comparison with any tolerance would
    // fail that row.
    const Case cases[] = {
        {"app name", [](auto& i) { i.appName = "Notes"; }},
        {"pid", [](auto& i) { i.pid = -1; }},
        {"window id", [](auto& i) { i.windowID = 78; }},
        {"frame moved by a fraction of a unit", [](auto& i) { i.frame->origin.x += 0.25; }},
        {"frame one ulp wider", [](auto& i) { i.frame->size.width = std::nextafter(800.0, 1e9); }},
        {"frame absent", [](auto& i) { i.frame.reset(); }},
        {"title bar a fraction lower", [](auto& i) { i.titleBar->size.height = 28.001; }},
        {"title bar absent", [](auto& i) { i.titleBar.reset(); }},
        {"pixels per point", [](auto& i) { i.pixelsPerPoint = 1.999999; }},
        {"window order", [](auto& i) { std::swap(i.windows[0], i.windows[1]); }},
        {"one window fewer", [](auto& i) { i.windows.pop_back(); }},
        {"a window moved by half a unit", [](auto& i) { i.windows[1].frame.origin.y += 0.5; }},
        {"a window's id", [](auto& i) { i.windows[0].id = 99; }},
        {"focus serial", [](auto& i) { i.focus->serial = 4; }},
        {"focus role", [](auto& i) { i.focus->role = "AXTextField"; }},
        {"focus subrole", [](auto& i) { i.focus->subrole = "AXSearchField"; }},
        {"focus frame a fraction wider", [](auto& i) { i.focus->frame.size.width += 1.0 / 64; }},
        {"focus text input", [](auto& i) { i.focus->isTextInput = false; }},
        {"focus absent", [](auto& i) { i.focus.reset(); }},
    };
    const HelperWindowInfo base = sampleInfo();
    // Two separately built samples must be equal first; otherwise the inequalities below would
    // prove nothing.
    EXPECT_EQ(base, sampleInfo());
    for (const auto& c : cases) {
        HelperWindowInfo changed = sampleInfo();
        c.change(changed);
        // Both directions are checked, so the comparison has to be symmetric, also when an
        // optional is empty on one side only.
        EXPECT_NE(base, changed) << c.name;
        EXPECT_NE(changed, base) << c.name;
    }
}

TEST(WindowRecords, AbsentAndPresentAndSignedZero) {
    HelperWindowInfo a;
    a.appName = "Finder";
    a.pid = 1;
    a.windowID = 2;
    HelperWindowInfo b = a;
    EXPECT_FALSE(a.frame || a.titleBar || a.focus) << "optionals default to absent";
    EXPECT_EQ(a, b);
    // A present but default-built focus is not the same as no focus. They become equal only when
    // both sides hold one.
    b.focus = HelperFocusInfo{};
    EXPECT_NE(a, b) << "absent focus against an empty one";
    a.focus = HelperFocusInfo{};
    EXPECT_EQ(a, b);
    // Floating-point equality: -0 equals +0, the same scene.
    a.frame = Rect{{0.0, 0.0}, {10, 10}};
    b.frame = Rect{{-0.0, 0.0}, {10, 10}};
    EXPECT_EQ(a, b);
}

TEST(WindowRecords, SelectionInfoVisibility) {
    // The two rectangles differ only in height, 16 against 0, so a row that uses the flat one
    // tests the height and not the position or width.
    const Rect line{{10, 20}, {8, 16}};
    const Rect flat{{10, 20}, {8, 0}};
    struct Case {
        const char* name;
        // Positional order: supported, location, length, then the start and end rectangles. An
        // empty initialiser leaves the defaults, which must count as not visible.
        HelperSelectionInfo info;
        bool visible;
    };
    const Case cases[] = {
        {"a selection of three", {true, 5, 3, line, line}, true},
        {"caret only", {true, 5, 0, line, line}, false},
        {"start rect without height", {true, 5, 3, flat, line}, false},
        {"end rect without height", {true, 5, 3, line, flat}, false},
        {"negative height", {true, 5, 3, line, Rect{{0, 0}, {1, -4}}}, false},
        {"unsupported", {false, 5, 3, line, line}, false},
        {"the all-zero answer", {}, false},
        {"half a unit high is visible", {true, 4, 1, Rect{{0, 0}, {5, 0.5}}, Rect{{0, 0}, {5, 0.5}}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.info.hasVisibleSelection(), c.visible) << c.name;

    const HelperSelectionInfo a{true, 5, 3, line, line};
    EXPECT_EQ(a, (HelperSelectionInfo{true, 5, 3, line, line}));
    EXPECT_NE(a, (HelperSelectionInfo{true, 5, 4, line, line}));
    EXPECT_NE(a, (HelperSelectionInfo{true, 6, 3, line, line}));
    // Moving the end rectangle by half a unit is enough to make two selections unequal, as with
    // window frames.
    EXPECT_NE(a, (HelperSelectionInfo{true, 5, 3, line, Rect{{10, 20.5}, {8, 16}}}));
}

TEST(WindowRecords, SelectionEndRawValues) {
    EXPECT_EQ(helperSelectionEnd(0), HelperSelectionEnd::start);
    EXPECT_EQ(helperSelectionEnd(1), HelperSelectionEnd::end);
    // Only 0 and 1 are known; other bytes give nullopt instead of being cast to an enum value that
    // has no name.
    for (int raw : {2, 3, 128, 255}) EXPECT_EQ(helperSelectionEnd(std::uint8_t(raw)), std::nullopt) << raw;
    EXPECT_EQ(std::uint8_t(HelperSelectionEnd::end), 1);
}

TEST(WindowRecords, CommandEqualityIsByCaseAndPayload) {
    using C = HelperWindowCommand;
    const auto S = HelperSelectionEnd::start;
    const auto E = HelperSelectionEnd::end;
    EXPECT_NE((C{C::SelectionAdjust{S, true, true}}), (C{C::SelectionAdjust{S, true, false}}));
    EXPECT_NE((C{C::SelectionAdjust{S, true, true}}), (C{C::SelectionAdjust{E, true, true}}));
    EXPECT_NE((C{C::SelectionAdjust{S, true, true}}), (C{C::SelectionAdjust{S, false, true}}));
    EXPECT_EQ((C{C::SelectionAdjust{S, true, true}}), (C{C::SelectionAdjust{S, true, true}}));
    EXPECT_EQ((C{C::Tile{WindowTileAction::left}}), (C{C::Tile{WindowTileAction::left}}));
    EXPECT_NE((C{C::Tile{WindowTileAction::left}}), (C{C::Tile{WindowTileAction::right}}));
    EXPECT_NE((C{C::MoveTo{1, 2}}), (C{C::MoveTo{1, 2.0001}}));
    EXPECT_NE((C{C::MoveTo{1, 2}}), (C{C::SizeTo{1, 2}})) << "same payload, other case";
    // The same four numbers with the last two swapped must differ, so the payload is compared
    // field by field and in order.
    EXPECT_NE((C{C::TransformTo{1, 2, 3, 4}}), (C{C::TransformTo{1, 2, 4, 3}}));
    EXPECT_NE((C{C::SelectionSet{E, 1, 2}}), (C{C::SelectionSet{S, 1, 2}}));
    EXPECT_NE((C{C::MoveBegin{}}), (C{C::MoveEnd{}}));
    EXPECT_NE((C{C::SizeBegin{}}), (C{C::SizeEnd{}}));
    EXPECT_NE((C{C::MissionControl{}}), (C{C::SelectionQuery{}}));
    EXPECT_EQ((C{C::SelectionQuery{}}), (C{C::SelectionQuery{}}));

    // The payloads are default-built, so the name has to come from the kind of command alone. The
    // names are exact and case-sensitive.
    const std::vector<std::pair<C, std::string>> names = {
        {C{C::Tile{}}, "tile"},           {C{C::MoveTo{}}, "moveTo"},
        {C{C::SizeTo{}}, "sizeTo"},       {C{C::TransformTo{}}, "transformTo"},
        {C{C::SelectionSet{}}, "selectionSet"}, {C{C::SelectionAdjust{}}, "selectionAdjust"},
        {C{C::MoveBegin{}}, "moveBegin"}, {C{C::MoveEnd{}}, "moveEnd"},
        {C{C::SizeBegin{}}, "sizeBegin"}, {C{C::SizeEnd{}}, "sizeEnd"},
        {C{C::MissionControl{}}, "missionControl"}, {C{C::SelectionQuery{}}, "selectionQuery"},
    };
    for (const auto& [command, name] : names) EXPECT_EQ(caseName(command), name);
}
