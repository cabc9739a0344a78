/*
 * Tests the decisions behind pointer and keyboard gestures: which window edge lies near a point,
 * when a focus change shows or hides the keyboard, when time without activity counts as idle, and
 * which mouse events complete a selection. The edge tests pass a window list to a static function
 * and compare its result. The keyboard and selection tests replay timed scripts, because an answer
 * depends on the calls before it, and each script gets a new object so that no tap or click
 * carries over. Times are plain numbers passed in, so nothing waits on a clock.
 */
#include "core/control/FocusKeyboardPolicy.hpp"
#include "core/control/PinchIdlePolicy.hpp"
#include "core/control/SelectionAdjust.hpp"
#include "core/control/SelectionGestureWatcher.hpp"
#include "core/control/WindowEdgeHit.hpp"
#include "core/control/WindowEdgeHitTest.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace veltrik;
using Edge = WindowEdgeHit::Edge;
using Decision = FocusKeyboardPolicy::Decision;

namespace {

constexpr double notNumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// For a corner the left or right edge comes before the top or bottom one, as in {right, top}; the
// vectors are compared in order, so swapping the two fails the test.
WindowEdgeHit edge(ResizeAxis axis, std::vector<Edge> edges, Point snap, bool arrow, std::uint32_t id) {
    return {axis, std::move(edges), snap, arrow, id};
}


MouseEvent leftDown(double x, double y) { return {MouseEvent::ButtonDown{MouseButton::left, x, y}}; }
MouseEvent leftUp(double x, double y) { return {MouseEvent::ButtonUp{MouseButton::left, x, y}}; }

} // namespace

TEST(WindowEdgeHitTest, EdgesCornersAndTies) {
    // A large window at (100, 100), 1000 x 800: right edge column 1099, bottom row 899.
    const std::vector<HelperWindowSummary> large = {{7, {{100, 100}, {1000, 800}}}};
    // ppp is pixels per point, while both thresholds are in points. With the defaults the hit and
    // the arrow reach equally far, so a case that separates them has to pass its own values.
    const auto hit = [&](double x, double y, double ppp = 2, double arrow = 6, double threshold = 6) {
        return WindowEdgeHitTest::hit(large, x, y, ppp, arrow, threshold);
    };
    EXPECT_EQ(WindowEdgeHitTest::nearDistance, 6);
    EXPECT_EQ(WindowEdgeHitTest::farDistance, 12);

    // Threshold 6 points x 2 pixels per point = 12 pixels.
    EXPECT_EQ(hit(105, 500), edge(ResizeAxis::horizontal, {Edge::left}, {100, 500}, true, 7));
    // The limit is inclusive on both sides of the edge: 112 - 100 = 12 and 100 - 88 = 12 still
    // hit, while 13 inside and 12.5 outside do not.
    EXPECT_EQ(hit(112, 500), edge(ResizeAxis::horizontal, {Edge::left}, {100, 500}, true, 7)) << "exactly t";
    EXPECT_EQ(hit(113, 500), std::nullopt) << "an interior point";
    EXPECT_EQ(hit(88, 500), edge(ResizeAxis::horizontal, {Edge::left}, {100, 500}, true, 7)) << "outside, within t";
    EXPECT_EQ(hit(87.5, 500), std::nullopt) << "beyond the near box";
    // Right and bottom distances run to the last pixel column or row, 100 + 1000 - 1 = 1099, and
    // the snap point lands there rather than on 1100. Only the coordinate across the edge is
    // snapped; the other stays that of the pointer.
    EXPECT_EQ(hit(1093, 500), edge(ResizeAxis::horizontal, {Edge::right}, {1099, 500}, true, 7));
    EXPECT_EQ(hit(600, 95), edge(ResizeAxis::vertical, {Edge::top}, {600, 100}, true, 7));
    EXPECT_EQ(hit(600, 905), edge(ResizeAxis::vertical, {Edge::bottom}, {600, 899}, true, 7));
    // Within reach of two edges both coordinates snap, and the axis is the diagonal through that
    // corner: NESW for right with top and left with bottom, NWSE for the other two.
    EXPECT_EQ(hit(1097, 97), edge(ResizeAxis::diagonalNESW, {Edge::right, Edge::top}, {1099, 100}, true, 7));
    EXPECT_EQ(hit(103, 104), edge(ResizeAxis::diagonalNWSE, {Edge::left, Edge::top}, {100, 100}, true, 7));
    EXPECT_EQ(hit(1095, 890), edge(ResizeAxis::diagonalNWSE, {Edge::right, Edge::bottom}, {1099, 899}, true, 7));
    EXPECT_EQ(hit(102, 890), edge(ResizeAxis::diagonalNESW, {Edge::left, Edge::bottom}, {100, 899}, true, 7));

    // The arrow shows within the arrow threshold, the largest edge distance of a corner deciding.
    EXPECT_EQ(hit(105, 500, 2, 2, 6)->showsArrow, false);
    EXPECT_EQ(hit(104, 500, 2, 2, 6)->showsArrow, true);
    // The distances are 1 to the left edge and 5 to the top; the 5 is over 4, although the left
    // edge alone would show the arrow.
    EXPECT_EQ(hit(101, 105, 2, 2, 6)->showsArrow, false);
    EXPECT_EQ(hit(104, 104, 2, 2, 6)->showsArrow, true);

    // 6 and 12 points at 1 pixel per point; a pixelsPerPoint that is not positive and finite is 1.
    for (double ppp : {1.0, 0.0, -2.0, notNumber, inf}) {
        // At 1 pixel per point a distance of 6 hits and 7 does not, and the same must hold for
        // each unusable factor in the list.
        EXPECT_EQ(hit(106, 500, ppp, 6, 6)->edges, std::vector{Edge::left}) << ppp;
        EXPECT_EQ(hit(107, 500, ppp, 6, 6), std::nullopt) << ppp;
        // The two thresholds are independent: at distance 12 the edge is hit, but the arrow,
        // limited to 6, stays hidden.
        EXPECT_EQ(hit(112, 500, ppp, 6, 12)->showsArrow, false) << ppp;
        EXPECT_EQ(hit(106, 500, ppp, 6, 12)->showsArrow, true) << ppp;
    }

    // A narrow, tall window: exactly halfway between the left edge and the rightmost column,
    // both within t, the left edge wins; the same for top and bottom.
    const std::vector<HelperWindowSummary> narrow = {{3, {{0, 0}, {21, 21}}}};
    // With a width of 21 the rightmost column is 20, so x = 10 is 10 away from either side; y is
    // tied in the same way.
    EXPECT_EQ(WindowEdgeHitTest::hit(narrow, 10, 10, 1, 12, 12),
              edge(ResizeAxis::diagonalNWSE, {Edge::left, Edge::top}, {0, 0}, true, 3));
    // Half a pixel breaks the tie: x = 10.5 is 9.5 from the right and 10.5 from the left, while y
    // = 9.5 is nearer the top.
    EXPECT_EQ(WindowEdgeHitTest::hit(narrow, 10.5, 9.5, 1, 12, 12),
              edge(ResizeAxis::diagonalNESW, {Edge::right, Edge::top}, {20, 0}, true, 3));

    // Thresholds that are not numbers, or negative, hit nothing.
    EXPECT_EQ(hit(101, 500, 1, 6, notNumber), std::nullopt);
    EXPECT_EQ(hit(101, 500, 1, 6, -6), std::nullopt);
    // A bad arrow threshold only hides the arrow; the edge itself must still be hit.
    EXPECT_EQ(hit(101, 500, 1, notNumber, 6)->showsArrow, false);
    EXPECT_EQ(hit(notNumber, 500), std::nullopt);
    EXPECT_EQ(hit(105, inf), std::nullopt);
}

TEST(WindowEdgeHitTest, FrontToBack) {
    // The order of the list is the stacking order. Window 1 lies wholly over window 2, and window
    // 3 stands clear of both.
    const std::vector<HelperWindowSummary> windows = {
        {1, {{200, 200}, {400, 300}}},  // front
        {2, {{0, 0}, {1000, 800}}},     // behind
        {3, {{1200, 0}, {100, 100}}},
    };
    // 4 pixels outside the front window's left edge, over the window behind.
    EXPECT_EQ(WindowEdgeHitTest::hit(windows, 196, 300, 1, 6, 6),
              edge(ResizeAxis::horizontal, {Edge::left}, {200, 300}, true, 1));
    // Deep inside the front window: the window behind does not count.
    EXPECT_EQ(WindowEdgeHitTest::hit(windows, 400, 350, 1, 6, 6), std::nullopt);
    // Outside the front window's near box: the window behind decides.
    EXPECT_EQ(WindowEdgeHitTest::hit(windows, 3, 300, 1, 6, 6),
              edge(ResizeAxis::horizontal, {Edge::left}, {0, 300}, true, 2));
    // In the front window's near box but beyond the reach of its edges (its right edge is the
    // column 599): the next window is tried.
    const std::vector<HelperWindowSummary> beside = {windows[0], {4, {{603, 300}, {200, 200}}}};
    // The point is 605.5 - 599 = 6.5 from the front window's right column, over the limit of 6,
    // yet inside its near box, which ends at 600 + 6 = 606. Window 4 then hits at 605.5 - 603 =
    // 2.5.
    EXPECT_EQ(WindowEdgeHitTest::hit(beside, 605.5, 350, 1, 6, 6),
              edge(ResizeAxis::horizontal, {Edge::left}, {603, 350}, true, 4));
    EXPECT_EQ(WindowEdgeHitTest::hit(windows, 605.5, 350, 1, 6, 6), std::nullopt) << "inside the window behind";
    EXPECT_EQ(WindowEdgeHitTest::hit(windows, 1205, 50, 1, 6, 6)->windowID, 3u);

    const std::vector<HelperWindowSummary> empty;
    EXPECT_EQ(WindowEdgeHitTest::hit(empty, 0, 0, 1, 6, 6), std::nullopt);
    // A width or height that is zero, negative or NaN makes a window that cannot be hit. The
    // tested point lies exactly on x = 0, the left side of all three, so a check of distance alone
    // would find an edge.
    const std::vector<HelperWindowSummary> zero = {{1, {{0, 0}, {0, 100}}}, {2, {{0, 0}, {100, -1}}},
                                                   {3, {{0, 0}, {notNumber, 100}}}};
    EXPECT_EQ(WindowEdgeHitTest::hit(zero, 0, 50, 1, 6, 6), std::nullopt);
    // A zero-size window in front is skipped.
    const std::vector<HelperWindowSummary> behind = {{1, {{0, 0}, {0, 0}}}, {2, {{0, 0}, {100, 100}}}};
    EXPECT_EQ(WindowEdgeHitTest::hit(behind, 2, 50, 1, 6, 6)->windowID, 2u);
}

TEST(WindowEdgeHit, EdgeRawValues) {
    const char* raw[] = {"left", "right", "top", "bottom"};
    // Both directions of the mapping are checked by position, so allWindowEdges has to stay in the
    // order left, right, top, bottom.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rawValue(allWindowEdges[i]), raw[i]);
        EXPECT_EQ(windowEdge(raw[i]), allWindowEdges[i]);
    }
    EXPECT_EQ(windowEdge("Left"), std::nullopt);
    // An edge hashes as its raw string does, so changing a raw string changes the hash too.
    EXPECT_EQ(std::hash<Edge>{}(Edge::top), std::hash<std::string_view>{}("top"));
}

TEST(FocusKeyboardPolicy, ShowsOnlyAfterATapAndHidesOnlyWhatItShowed) {
    // One step of a script. Only decide reads serial, isText, visible and expected; tap reads just
    // the time, and closed and clear read nothing.
    struct Call {
        enum { tap, closed, clear, decide } kind;
        std::uint32_t serial = 0;
        bool isText = false, visible = false;
        double time = 0;
        Decision expected = Decision::none;
    };
    const auto tap = [](double t) { return Call{Call::tap, 0, false, false, t, Decision::none}; };
    const auto closed = Call{Call::closed};
    const auto clear = Call{Call::clear};
    const auto focus = [](std::uint32_t serial, bool text, bool visible, double t, Decision d) {
        return Call{Call::decide, serial, text, visible, t, d};
    };
    // Showing needs a text focus no more than 0.5 after a tap: 10.5 still counts, 10.6 does not.
    // Hiding needs a keyboard that is visible, was shown by the policy and was not closed by the
    // user since. A non-text focus leaves the tap alone, which is why a tap at 10 can still show
    // the keyboard at 10.2 after one at 10.1.
    struct Script {
        const char* name;
        bool enabled;
        // Order matters within a script. A text focus in time uses up the tap even if the keyboard
        // is already visible or the policy is disabled. A repeat of the same serial and text state
        // is ignored before the tap is looked at: the tap at 10.2 survives the repeat at 10.3 and
        // shows the keyboard at 10.4, once the non-text call at 10.35 has changed the state.
        std::vector<Call> calls;
    } scripts[] = {
        {"a tap, then a text focus within the window",
         true,
         {tap(10), focus(1, true, false, 10.4, Decision::show), focus(2, false, true, 11, Decision::hide)}},
        {"the window is inclusive", true, {tap(10), focus(1, true, false, 10.5, Decision::show)}},
        {"too late", true, {tap(10), focus(1, true, false, 10.6, Decision::none)}},
        {"the tap is used up", true,
         {tap(10), focus(1, true, false, 10.1, Decision::show), focus(2, false, false, 10.2, Decision::none),
          focus(3, true, false, 10.3, Decision::none)}},
        {"a tap in the future stays", true,
         {tap(10), focus(1, true, false, 9, Decision::none), focus(2, false, false, 10.1, Decision::none),
          focus(3, true, false, 10.2, Decision::show)}},
        {"a tap too old stays too, but never helps", true,
         {tap(10), focus(1, true, false, 11, Decision::none), focus(2, false, false, 11.1, Decision::none),
          focus(3, true, false, 11.2, Decision::none)}},
        {"same serial, same text state: none, whatever the tap", true,
         {tap(10), focus(1, true, true, 10.1, Decision::none), tap(10.2), focus(1, true, false, 10.3, Decision::none),
          focus(1, false, false, 10.35, Decision::none), focus(1, true, false, 10.4, Decision::show)}},
        {"a visible keyboard is not shown again, but the tap is used", true,
         {tap(10), focus(1, true, true, 10.1, Decision::none), focus(2, false, true, 10.2, Decision::none)}},
        {"after the user closed it, leaving text hides nothing", true,
         {tap(10), focus(1, true, false, 10.1, Decision::show), closed, focus(2, false, true, 10.5, Decision::none)}},
        {"hidden already", true,
         {tap(10), focus(1, true, false, 10.1, Decision::show), focus(2, false, false, 10.5, Decision::none),
          focus(3, true, false, 10.6, Decision::none)}},
        {"a cleared tap", true, {tap(10), clear, focus(1, true, false, 10.1, Decision::none)}},
        {"disabled: the tap is used, nothing shown", false,
         {tap(10), focus(1, true, false, 10.1, Decision::none), focus(2, false, true, 10.2, Decision::none)}},
        {"times that are not finite", true,
         {tap(notNumber), focus(1, true, false, 10, Decision::none), tap(inf), focus(2, false, false, 10.1, Decision::none),
          tap(10), focus(3, true, false, notNumber, Decision::none), focus(4, false, false, inf, Decision::none),
          focus(5, true, false, 10.2, Decision::show)}},
    };
    for (const auto& s : scripts) {
        FocusKeyboardPolicy policy(s.enabled, 0.5);
        for (std::size_t i = 0; i < s.calls.size(); ++i) {
            const auto& c = s.calls[i];
            switch (c.kind) {
            case Call::tap: policy.noteTap(c.time); break;
            case Call::closed: policy.noteKeyboardClosed(); break;
            case Call::clear: policy.clearTap(); break;
            case Call::decide:
                EXPECT_EQ(policy.decide(c.serial, c.isText, c.visible, c.time), c.expected) << s.name << " " << i;
                // The serial and text state are recorded whatever the answer, also for a time that
                // is not finite, because the next call is compared with them.
                EXPECT_EQ(policy.lastSerial, c.serial);
                EXPECT_EQ(policy.lastWasText, c.isText);
                break;
            }
        }
    }

    FocusKeyboardPolicy policy(true, 0.5);
    EXPECT_EQ(policy, (FocusKeyboardPolicy{true, 0.5}));
    policy.noteTap(1);
    policy.decide(4, true, false, 1.1);
    EXPECT_TRUE(policy.openedByFocus);
    // This tap is still pending and openedByFocus still true when reset() runs, so both have to go
    // for the policy to equal a new one; the constructor's two settings stay.
    policy.noteTap(2);
    policy.reset();
    EXPECT_EQ(policy, (FocusKeyboardPolicy{true, 0.5}));
}

TEST(PinchIdlePolicy, IdleAfterTheTimeout) {
    PinchIdlePolicy policy;
    EXPECT_EQ(PinchIdlePolicy::defaultTimeout, 30);
    EXPECT_EQ(policy.timeout, 30);
    // With no activity recorded there is nothing to count from, so even an infinite time is not
    // idle here, unlike after noteActivity below.
    for (double t : {0.0, 1e9, notNumber, inf}) EXPECT_FALSE(policy.isIdle(t)) << "no activity: never idle";
    // The returned value is the moment idleness begins, 100 + 30 = 130, and isIdle has to agree
    // with it.
    EXPECT_EQ(policy.noteActivity(100), 130);
    EXPECT_FALSE(policy.isIdle(129.999));
    EXPECT_TRUE(policy.isIdle(130)) << "exactly the timeout";
    EXPECT_TRUE(policy.isIdle(inf));
    EXPECT_FALSE(policy.isIdle(notNumber));
    policy.noteActivity(notNumber);
    policy.noteActivity(-inf);
    EXPECT_EQ(policy.lastActivity, 100) << "a bad time is not recorded";
    policy.timeout = 0;
    EXPECT_TRUE(policy.isIdle(100));
    // A negative timeout is not raised to 0: idleness begins at 100 - 5 = 95, so 96 is idle
    // although it lies before the activity.
    policy.timeout = -5;
    EXPECT_TRUE(policy.isIdle(96));
}

TEST(SelectionGestureWatcher, DragsAndMultiClicks) {
    // expected is what observe() returns for this one event. In these scripts true comes only with
    // a left button up, the moment a drag or a repeated click is complete.
    struct Event {
        MouseEvent event;
        double time;
        bool expected;
    };
    // The positions matter: a right up at x = 50 taken for the end of a left click, or a move to
    // (90, 90) taken for its start, would turn the click at the origin into a drag.
    const MouseEvent rightDown{MouseEvent::ButtonDown{MouseButton::right, 0, 0}};
    const MouseEvent rightUp{MouseEvent::ButtonUp{MouseButton::right, 50, 0}};
    const MouseEvent move{MouseEvent::Move{90, 90}};
    const MouseEvent wheel{MouseEvent::Scroll{0, 3, 0, 0}};
    // A drag has to be longer than 6 pixels in a straight line: exactly 6 is not enough, while 4.3
    // by 4.3 is, at about 6.08, although neither direction reaches 6 alone.
    struct Script {
        const char* name;
        // The click interval runs from the last up to the next down: 0.5 - 0.1 = 0.4 is within
        // 0.45 although the downs are 0.5 apart, and 0.56 - 0.1 = 0.46 is too long. An up without
        // a down leaves no click behind, so the down at 0.2 starts a first click even though that
        // up was only 0.2 earlier.
        std::vector<Event> events;
    } scripts[] = {
        {"a drag of 7 pixels", {{leftDown(0, 0), 0, false}, {leftUp(7, 0), 0.1, true}}},
        {"6 pixels is no drag", {{leftDown(0, 0), 0, false}, {leftUp(6, 0), 0.1, false}}},
        {"a diagonal drag", {{leftDown(0, 0), 0, false}, {leftUp(4.3, 4.3), 0.1, true}}},
        {"a double click",
         {{leftDown(0, 0), 0, false}, {leftUp(0, 0), 0.1, false}, {leftDown(0, 0), 0.5, false}, {leftUp(0, 0), 0.6, true}}},
        {"a triple click",
         {{leftDown(0, 0), 0, false}, {leftUp(0, 0), 0.1, false}, {leftDown(0, 0), 0.2, false}, {leftUp(0, 0), 0.3, true},
          {leftDown(0, 0), 0.4, false}, {leftUp(0, 0), 0.5, true}}},
        {"too slow for a double click",
         {{leftDown(0, 0), 0, false}, {leftUp(0, 0), 0.1, false}, {leftDown(0, 0), 0.56, false}, {leftUp(0, 0), 0.6, false}}},
        {"an up without a down",
         {{leftUp(50, 50), 0, false}, {leftDown(0, 0), 0.2, false}, {leftUp(0, 0), 0.3, false},
          {leftDown(0, 0), 0.4, false}, {leftUp(0, 0), 0.45, true}}},
        {"other buttons, moves and scrolls change nothing",
         {{leftDown(0, 0), 0, false}, {rightDown, 0.05, false}, {move, 0.06, false}, {wheel, 0.07, false},
          {rightUp, 0.08, false}, {leftUp(0, 0), 0.1, false}, {rightDown, 0.2, false}, {leftDown(0, 0), 0.5, false},
          {leftUp(0, 0), 0.55, true}}},
        {"numbers that are not finite",
         {{leftDown(notNumber, 0), 0, false}, {leftUp(100, 0), 0.1, false}, {leftDown(0, 0), notNumber, false},
          {leftUp(inf, 0), 1, true}, {leftDown(0, 0), 5, false}, {leftUp(0, 0), 5.1, false}}},
    };
    for (const auto& s : scripts) {
        SelectionGestureWatcher watcher;
        for (std::size_t i = 0; i < s.events.size(); ++i)
            EXPECT_EQ(watcher.observe(s.events[i].event, s.events[i].time), s.events[i].expected) << s.name << " " << i;
    }
    // The interval is inclusive (times exact in binary).
    SelectionGestureWatcher edge;
    // From the up at 0.25 to the down at 0.75 is exactly 0.5; the closing up at 0.8 plays no part
    // in the interval.
    edge.multiClickInterval = 0.5;
    edge.observe(leftDown(0, 0), 0);
    edge.observe(leftUp(0, 0), 0.25);
    edge.observe(leftDown(0, 0), 0.75);
    EXPECT_TRUE(edge.observe(leftUp(0, 0), 0.8));

    SelectionGestureWatcher w;
    EXPECT_EQ(w.dragPixels, 6);
    EXPECT_EQ(w.multiClickInterval, 0.45);
    EXPECT_EQ(w.clicks, 0);
    w.observe(leftDown(1, 2), 3);
    EXPECT_EQ(w.down, (SelectionGestureWatcher::Down{1, 2, 3}));
    // The count rises with the down, before its up arrives, so the up only has to read it.
    EXPECT_EQ(w.clicks, 1);
}

TEST(SelectionAdjust, KeyEventsForTheController) {
    using K = KeyEvent;
    // The first flag changes just the middle pair, 0xFF51 for true and 0xFF53 for false; the
    // second wraps everything in one more pair. Each key is released in the reverse order of
    // pressing, so the arrow is pressed and released while its modifiers are held.
    EXPECT_EQ(SelectionAdjust::keyEvents(true, false),
              (std::vector<K>{{0xFFE1, true}, {0xFF51, true}, {0xFF51, false}, {0xFFE1, false}}));
    EXPECT_EQ(SelectionAdjust::keyEvents(false, false),
              (std::vector<K>{{0xFFE1, true}, {0xFF53, true}, {0xFF53, false}, {0xFFE1, false}}));
    // Option goes down before shift and comes up after it, as its Meta keysym.
    EXPECT_EQ(SelectionAdjust::keyEvents(true, true),
              (std::vector<K>{{0xFFE7, true}, {0xFFE1, true}, {0xFF51, true}, {0xFF51, false}, {0xFFE1, false},
                              {0xFFE7, false}}));
    EXPECT_EQ(SelectionAdjust::keyEvents(false, true),
              (std::vector<K>{{0xFFE7, true}, {0xFFE1, true}, {0xFF53, true}, {0xFF53, false}, {0xFFE1, false},
                              {0xFFE7, false}}));
}
