#include "core/smart/ReanchorSequence.hpp"
#include "core/smart/SelectionBarModel.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace veltrik;
using Step = SelectionBarModel::Step;
using Steps = std::vector<Step>;
using End = HelperSelectionEnd;

namespace {

HelperSelectionInfo selected(std::uint32_t length = 5, bool supported = true) {
    return {supported, 10, length, {}, {}};
}
const HelperSelectionInfo unsupported{};

Step keys(bool left, bool word) { return {Step::Keys{left, word}}; }
Step sendAX(End end, bool word, bool forward) { return {Step::SendAX{end, word, forward}}; }
Step reanchor(Point fixed, Point moving) { return {Step::Reanchor{fixed, moving}}; }
const Step releaseDrag{Step::ReleaseDrag{}};
const Step toast{Step::Toast{"Drag-select to move the start with keys."}};

SelectionBarModel shown(std::optional<Point> start, std::optional<Point> end, const HelperSelectionInfo& info = selected()) {
    SelectionBarModel bar;
    bar.beginDrag(info, start, end);
    return bar;
}

} // namespace

TEST(SelectionBarModel, ReadingOrder) {
    struct Row {
        Point a, b;
        bool aFirst;
    };
    const Row rows[] = {
        {{100, 200}, {50, 204}, false}, // within 8 in y: by x
        {{50, 204}, {100, 200}, true},
        {{100, 200}, {50, 208}, false}, // exactly 8 still counts as one line
        {{100, 200}, {50, 208.5}, true},
        {{10, 300}, {500, 100}, false},
        {{7, 7}, {7, 7}, true},
    };
    for (const auto& row : rows) {
        const auto [earlier, later] = SelectionBarModel::ordered(row.a, row.b);
        EXPECT_EQ(earlier, row.aFirst ? row.a : row.b) << row.a.x << "," << row.a.y;
        EXPECT_EQ(later, row.aFirst ? row.b : row.a);
    }
    // A number that is not one orders without failing.
    const Point nan{std::nan(""), std::nan("")};
    const auto [earlier, later] = SelectionBarModel::ordered(nan, {1, 1});
    EXPECT_TRUE(std::isnan(earlier.x) || std::isnan(later.x));
}

TEST(SelectionBarModel, BeginDrag) {
    // The drag's direction tells which end shift-arrows move.
    EXPECT_EQ(shown(Point{100, 200}, Point{50, 204}).keyActiveEnd, End::start);
    EXPECT_EQ(shown(Point{50, 204}, Point{100, 200}).keyActiveEnd, End::end);
    EXPECT_EQ(shown(Point{10, 10}, Point{10, 10}).keyActiveEnd, End::end);
    EXPECT_EQ(shown(std::nullopt, Point{10, 10}).keyActiveEnd, End::end);

    SelectionBarModel expected;
    expected.visible = true;
    expected.keyActiveEnd = End::start;
    expected.dragStart = Point{100, 200};
    expected.dragEnd = Point{50, 204};
    EXPECT_EQ(shown(Point{100, 200}, Point{50, 204}), expected);

    // An empty selection that Accessibility reports shows nothing; without Accessibility the bar shows.
    EXPECT_FALSE(shown(Point{1, 1}, Point{9, 1}, selected(0)).visible);
    EXPECT_TRUE(shown(Point{1, 1}, Point{9, 1}, selected(0, false)).visible);

    // While visible nothing changes, whatever the new drag.
    auto bar = shown(Point{50, 204}, Point{100, 200});
    bar.end = End::start;
    bar.axUnavailable = true;
    const auto before = bar;
    bar.beginDrag(selected(), Point{100, 200}, Point{50, 204});
    EXPECT_EQ(bar, before);
    bar.beginDrag(selected(0), std::nullopt, std::nullopt);
    EXPECT_EQ(bar, before);

    // After hiding, the next drag starts afresh: the key path is forgotten.
    bar.hide();
    EXPECT_FALSE(bar.visible);
    bar.beginDrag(selected(), Point{1, 1}, Point{9, 1});
    EXPECT_TRUE(bar.visible);
    EXPECT_EQ(bar.end, End::end);
    EXPECT_FALSE(bar.axUnavailable);
}

TEST(SelectionBarModel, KeyPathPresses) {
    SelectionBarModel hidden;
    EXPECT_EQ(hidden.press(true, false, true, true), Steps{});

    // The moving end is the key-active one: keys only.
    auto bar = shown(Point{10, 10}, Point{200, 10});
    EXPECT_EQ(bar.press(false, true, false, false), (Steps{keys(false, true)}));

    // Moving the start re-anchors once: click at the later point, shift-click at the earlier one.
    bar.end = End::start;
    EXPECT_EQ(bar.press(true, false, false, false), (Steps{reanchor({200, 10}, {10, 10}), keys(true, false)}));
    EXPECT_EQ(bar.keyActiveEnd, End::start);
    EXPECT_EQ(bar.press(true, false, false, false), (Steps{keys(true, false)}));
    // Back to the end: anchored at the earlier point.
    bar.end = End::end;
    EXPECT_EQ(bar.press(false, false, true, false), (Steps{releaseDrag, reanchor({10, 10}, {200, 10}), keys(false, false)}));

    // Without both drag points there is nothing to re-anchor at.
    for (auto [start, end] : {std::pair<std::optional<Point>, std::optional<Point>>{std::nullopt, Point{5, 5}},
                              {Point{5, 5}, std::nullopt}, {Point{5, 5}, Point{5, 5}}}) {
        auto noDrag = shown(start, end);
        noDrag.end = End::start;
        EXPECT_EQ(noDrag.press(true, true, false, false), (Steps{toast}));
        EXPECT_EQ(noDrag.keyActiveEnd, End::end);
    }
}

TEST(SelectionBarModel, AccessibilityThenKeys) {
    auto bar = shown(Point{10, 10}, Point{200, 10});
    bar.end = End::start;
    EXPECT_EQ(bar.press(true, true, true, true), (Steps{releaseDrag, sendAX(End::start, true, false)}));
    EXPECT_EQ(bar.pendingPress, (SelectionBarModel::Press{End::start, true, true}));
    // The helper applied it.
    EXPECT_EQ(bar.release(selected()), Steps{});
    EXPECT_EQ(bar.pendingPress, std::nullopt);
    EXPECT_FALSE(bar.axUnavailable);
    // A release without a pending press does nothing, whatever the info says.
    EXPECT_EQ(bar.release(unsupported), Steps{});
    EXPECT_FALSE(bar.axUnavailable);

    // The helper could not: the press goes the key way, for the end it was made for, even if the
    // user picked the other end meanwhile.
    EXPECT_EQ(bar.press(false, false, false, true), (Steps{sendAX(End::start, false, true)}));
    bar.end = End::end;
    EXPECT_EQ(bar.release(unsupported), (Steps{reanchor({200, 10}, {10, 10}), keys(false, false)}));
    EXPECT_EQ(bar.end, End::end);
    EXPECT_EQ(bar.keyActiveEnd, End::start);
    EXPECT_TRUE(bar.axUnavailable);

    // From then on presses never use Accessibility.
    EXPECT_EQ(bar.press(true, true, false, true), (Steps{reanchor({10, 10}, {200, 10}), keys(true, true)}));
    EXPECT_EQ(bar.pendingPress, std::nullopt);

    // ... until the next drag.
    bar.hide();
    bar.beginDrag(selected(), Point{10, 10}, Point{200, 10});
    EXPECT_EQ(bar.press(true, true, false, true), (Steps{sendAX(End::end, true, false)}));
    // Hiding forgets the pending press.
    bar.hide();
    EXPECT_EQ(bar.release(unsupported), Steps{});
}

TEST(ReanchorSequence, Script) {
    using Event = ReanchorSequence::Event;
    auto mouse = [](MouseEvent e) { return Event{Event::Mouse{e}}; };
    auto wait = [](std::int64_t ms) { return Event{Event::Wait{ms}}; };
    const std::vector<Event> expected = {
        mouse({MouseEvent::Move{1, 2}}),
        wait(40),
        mouse({MouseEvent::ButtonDown{MouseButton::left, 1, 2}}),
        wait(40),
        mouse({MouseEvent::ButtonUp{MouseButton::left, 1, 2}}),
        wait(550),
        {Event::Shift{true}},
        wait(40),
        mouse({MouseEvent::Move{30.5, 4}}),
        wait(40),
        mouse({MouseEvent::ButtonDown{MouseButton::left, 30.5, 4}}),
        wait(40),
        mouse({MouseEvent::ButtonUp{MouseButton::left, 30.5, 4}}),
        wait(40),
        {Event::Shift{false}},
        wait(40),
    };
    EXPECT_EQ(ReanchorSequence::events({1, 2}, {30.5, 4}), expected);
}
