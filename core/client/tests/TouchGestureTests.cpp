/*
 * Scripts touches, timer ticks and button actions against a gesture engine and compares the mouse
 * events, view changes and haptics that each call returns. A script is a list of steps run in
 * order on one engine, so a step depends on the ones before it. Positions go in as view points and
 * come out as framebuffer pixels, twice as large under the usual transform. Times are passed in as
 * seconds, which makes taps, guards and coasting repeatable. A separate test covers pulling a
 * point onto the nearest target.
 */
#include "core/client/SnapAssist.hpp"
#include "core/client/TouchGestureEngine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

namespace veltrik {
// Readable failures: one line per output.
inline void PrintTo(const GestureOutput& o, std::ostream* os) {
    // Both arrays are indexed by the enum's integer value, so their order must follow MouseButton
    // and HapticKind. A new enumerator needs an entry here, or printing it reads past the end.
    constexpr const char* buttons[] = {"left", "right"};
    constexpr const char* haptics[] = {"click", "rightClick", "dragStart", "dragEnd"};
    if (const auto* m = std::get_if<GestureOutput::Mouse>(&o.value)) {
        if (const auto* e = std::get_if<MouseEvent::Move>(&m->event.value))
            *os << "move(" << e->x << ", " << e->y << ")";
        else if (const auto* e = std::get_if<MouseEvent::ButtonDown>(&m->event.value))
            *os << "down(" << buttons[int(e->button)] << ", " << e->x << ", " << e->y << ")";
        else if (const auto* e = std::get_if<MouseEvent::ButtonUp>(&m->event.value))
            *os << "up(" << buttons[int(e->button)] << ", " << e->x << ", " << e->y << ")";
        else if (const auto* e = std::get_if<MouseEvent::Scroll>(&m->event.value))
            *os << "scroll(" << e->dx << ", " << e->dy << " at " << e->x << ", " << e->y << ")";
    } else if (const auto* p = std::get_if<GestureOutput::ViewPan>(&o.value)) {
        *os << "pan(" << p->delta.x << ", " << p->delta.y << ")";
    } else if (const auto* z = std::get_if<GestureOutput::ViewZoom>(&o.value)) {
        *os << "zoom(" << z->scale << " at " << z->anchor.x << ", " << z->anchor.y << ")";
    } else if (const auto* h = std::get_if<GestureOutput::Haptic>(&o.value)) {
        *os << "haptic(" << haptics[int(h->kind)] << ")";
    } else if (const auto* l = std::get_if<GestureOutput::DragLockChanged>(&o.value)) {
        *os << "dragLock(" << (l->isOn ? "on" : "off") << ")";
    }
}
} // namespace veltrik

using namespace veltrik;
using Outputs = TouchGestureEngine::Outputs;

namespace {

// These are fed in as bad input. NaN never equals itself, so results holding it cannot be checked
// with plain ==.
constexpr double notNumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Holds just the settings that some test changes; the rest are fixed in make(). Speed adds no gain
// until 1000 points/s, and the scripts that scroll with these defaults move slower than that, so
// their wheel steps are simply travel divided by 2.5.
struct Config {
    double scrollAccelerationStart = 1000, scrollAccelerationRange = 1000, maxScrollGain = 3;
    bool momentumEnabled = true;
    double momentumTimeConstant = 0.3, momentumMaxDuration = 2;

    TouchConfiguration make() const {
        // The arguments go by position and nearly all are plain doubles, so swapping two would
        // still compile. Many step times and distances below sit just inside or just outside these
        // limits, so changing one value affects several scripts.
        return TouchConfiguration(/*tapMaxDuration*/ 0.3, /*tapMovementTolerance*/ 10, /*doubleTapInterval*/ 0.3,
                                  /*doubleTapRadius*/ 30, /*tapDragWindow*/ 0.4, /*tapDragRadius*/ 30,
                                  /*simultaneousTouchWindow*/ 0.1, /*twoFingerTapMaxDuration*/ 0.3,
                                  /*pinchThreshold*/ 20, /*scrollThreshold*/ 10, /*pointerOffset*/ 40,
                                  /*dragPressGuard*/ 0.2, scrollAccelerationStart, scrollAccelerationRange,
                                  maxScrollGain, momentumEnabled, /*momentumMinSpeed*/ 100, momentumTimeConstant,
                                  /*momentumStopSpeed*/ 20, momentumMaxDuration);
    }
};

// View 1000 x 800 showing a 2000 x 1600 framebuffer at half scale: framebuffer = view x 2.
CoordinateTransform halfScale() { return {{1000, 800}, {2000, 1600}, {0, 0}, 0.5}; }

// The 2.5 is the travel in view points for one wheel step: 12 points give 4 steps and leave 2 over
// for the next move. The second argument, true for natural scrolling, reverses the sign.
TouchGestureEngine engine(Config c = {}, CoordinateTransform t = halfScale()) {
    return TouchGestureEngine(c.make(), ScrollAccumulator(1, false, 2.5), t);
}

GestureOutput mouse(MouseEvent e) { return {GestureOutput::Mouse{e}}; }
GestureOutput move(double x, double y) { return mouse({MouseEvent::Move{x, y}}); }
GestureOutput down(double x, double y, MouseButton b = MouseButton::left) { return mouse({MouseEvent::ButtonDown{b, x, y}}); }
GestureOutput up(double x, double y, MouseButton b = MouseButton::left) { return mouse({MouseEvent::ButtonUp{b, x, y}}); }
GestureOutput wheel(double dx, double dy, double x, double y) { return mouse({MouseEvent::Scroll{dx, dy, x, y}}); }
GestureOutput haptic(HapticKind k) { return {GestureOutput::Haptic{k}}; }
GestureOutput lock(bool on) { return {GestureOutput::DragLockChanged{on}}; }
GestureOutput pan(double x, double y) { return {GestureOutput::ViewPan{{x, y}}}; }
GestureOutput zoom(double s, double x, double y) { return {GestureOutput::ViewZoom{s, {x, y}}}; }

// A click starts with a move even if the pointer is already there, and ends with its haptic, so
// the lists match the full sequence and not just the button events.
Outputs click(double x, double y) { return {move(x, y), down(x, y), up(x, y), haptic(HapticKind::click)}; }
Outputs rightClick(double x, double y) {
    return {move(x, y), down(x, y, MouseButton::right), up(x, y, MouseButton::right), haptic(HapticKind::rightClick)};
}

// Filler for the steps that are no action.
const PointerAction noAction{PointerAction::Click{}};

// One scripted call and what it must return.
struct Step {
    enum class Kind { began, moved, ended, cancelled, tick, perform, reset } kind;
    std::int64_t id = 0;
    // Steps that have no position, such as ticks and actions, leave this at its default, and apply
    // does not pass it on for them.
    Point at;
    double time = 0;
    PointerAction action = noAction;
    // Empty unless given, and still compared, so a step written without outputs states that the
    // engine must stay silent at that point.
    Outputs expected;
};
// Takes no outputs because in these scripts putting a finger down never sends anything; the engine
// answers only to later moves, lifts or ticks.
Step began(std::int64_t id, double x, double y, double t) { return {Step::Kind::began, id, {x, y}, t, noAction, {}}; }
Step moved(std::int64_t id, double x, double y, double t, Outputs o = {}) {
    return {Step::Kind::moved, id, {x, y}, t, noAction, std::move(o)};
}
Step ended(std::int64_t id, double x, double y, double t, Outputs o = {}) {
    return {Step::Kind::ended, id, {x, y}, t, noAction, std::move(o)};
}
Step cancelled(std::int64_t id, double t, Outputs o = {}) { return {Step::Kind::cancelled, id, {}, t, noAction, std::move(o)}; }
Step tick(double t, Outputs o = {}) { return {Step::Kind::tick, 0, {}, t, noAction, std::move(o)}; }
Step perform(PointerAction a, double t, Outputs o = {}) { return {Step::Kind::perform, 0, {}, t, a, std::move(o)}; }
Step reset(double t, Outputs o = {}) { return {Step::Kind::reset, 0, {}, t, noAction, std::move(o)}; }

Outputs apply(TouchGestureEngine& e, const Step& s) {
    switch (s.kind) {
    case Step::Kind::began: return e.touchBegan(s.id, s.at, s.time);
    case Step::Kind::moved: return e.touchMoved(s.id, s.at, s.time);
    case Step::Kind::ended: return e.touchEnded(s.id, s.at, s.time);
    case Step::Kind::cancelled: return e.touchCancelled(s.id, s.time);
    case Step::Kind::tick: return e.momentumTick(s.time);
    case Step::Kind::perform: return e.perform(s.action, s.time);
    case Step::Kind::reset: return e.reset(s.time);
    }
    // The listed kinds all return inside the switch. This keeps the function from running off its
    // end for a value outside the enumeration.
    return {};
}

// The engine is taken by reference and keeps its state between steps, and EXPECT carries on after
// a failure. When several steps fail, look at the first one: the later ones may only follow from
// it.
void run(TouchGestureEngine& e, const std::vector<Step>& steps, const char* name = "") {
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(apply(e, steps[i]), steps[i].expected) << name << " step " << i;
}

struct Script {
    const char* name;
    std::vector<Step> steps;
};

void runAll(const std::vector<Script>& scripts, Config c = {}) {
    for (const auto& s : scripts) {
        // A new engine for each script, so no pointer position, last tap or held button carries
        // over to the next.
        auto e = engine(c);
        run(e, s.steps, s.name);
    }
}

// A two-finger scroll lifted at 0.12 s with a velocity of 176 points/s, 2 points of travel left
// in the accumulator; it coasts from (900, 834).
std::vector<Step> coasting() {
    // The wheel position is the midpoint of the two fingers times 2: (450, 417) gives (900, 834).
    // The first scroll sample is 12 points in 0.08 s, or 150 points/s. The next, 5 points in 0.01
    // s, weighs 0.2 and raises it to 220. The lift 0.01 s later counts as a sample without
    // movement and brings it down to 176.
    return {began(1, 400, 400, 0), began(2, 500, 400, 0.02), moved(1, 400, 424, 0.1, {wheel(0, 4, 900, 824)}),
            moved(1, 400, 434, 0.11, {wheel(0, 2, 900, 834)}), ended(1, 400, 434, 0.12), ended(2, 500, 400, 0.12)};
}

bool hasMouse(const Outputs& out) {
    for (const auto& o : out)
        if (std::holds_alternative<GestureOutput::Mouse>(o.value)) return true;
    return false;
}

// Wraps a scroll so that a table can write act({5}); the number is the count of wheel steps, sent
// as it is.
PointerAction act(PointerAction::Scroll s) { return {s}; }
const PointerAction clickAction{PointerAction::Click{}};
const PointerAction rightClickAction{PointerAction::RightClick{}};
const PointerAction toggleDrag{PointerAction::ToggleDrag{}};
const PointerAction releaseDrag{PointerAction::ReleaseDrag{}};

} // namespace

// The start position is half of each side rounded down, so 1921 x 1081 gives (960, 540) and a
// single pixel gives (0, 0). A side that is zero, negative or not finite gives no pointer at all.
TEST(TouchGestureEngine, StartsWithThePointerAtTheCentre) {
    struct Case {
        Size framebuffer;
        std::optional<Point> pointer;
    } cases[] = {
        {{2000, 1600}, Point{1000, 800}}, {{1921, 1081}, Point{960, 540}}, {{1, 1}, Point{0, 0}},
        {{0, 1600}, std::nullopt},        {{2000, -1}, std::nullopt},      {{notNumber, 1600}, std::nullopt},
        {{inf, 1600}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = engine({}, {{1000, 800}, c.framebuffer, {0, 0}, 0.5});
        EXPECT_EQ(e.pointer(), c.pointer) << c.framebuffer.width << " x " << c.framebuffer.height;
        EXPECT_FALSE(e.isDragLocked());
        EXPECT_FALSE(e.hasMomentum());
        EXPECT_EQ(e.touchCount(), 0u);
    }

    // An engine that starts without a framebuffer has no pointer until a usable one arrives, and
    // is then centred. A later change of size clamps the pointer instead of centring it again.
    auto e = engine({}, {{1000, 800}, {0, 0}, {0, 0}, 0});
    e.updateTransform({{1000, 800}, {0, 0}, {0, 0}, 0.5});
    EXPECT_EQ(e.pointer(), std::nullopt) << "still no framebuffer";
    e.updateTransform(halfScale());
    EXPECT_EQ(e.pointer(), (Point{1000, 800}));
    e.updateTransform({{1000, 800}, {640, 480}, {0, 0}, 1});
    EXPECT_EQ(e.pointer(), (Point{639, 479})) << "clamped into the smaller framebuffer";
    e.updateTransform({{1000, 800}, {notNumber, 480}, {0, 0}, 1});
    EXPECT_EQ(e.pointer(), (Point{639, 479})) << "an unusable framebuffer changes nothing but the transform";
    // The transform is stored although its width is NaN. Only the height is compared, since a NaN
    // width would never be equal.
    EXPECT_EQ(e.transform().framebufferSize.height, 480);
}

// A tap may last 0.3 s and stray 10 points, and clicks where the finger came down: (100, 100)
// becomes (200, 200) even if lifted at (103, 101). The double tap interval runs from the first
// lift to the second touch, so 0.1 to 0.3 s counts and 0.1 to 0.41 s does not. Within it, and up
// to 30 points away, the second click repeats the first point exactly.
TEST(TouchGestureEngine, TapsAndDoubleTaps) {
    runAll({
        {"tap clicks where the finger touched, without offset",
         {began(1, 100, 100, 0), ended(1, 103, 101, 0.1, click(200, 200))}},
        {"double tap clicks the first point again",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.1, click(200, 200)), began(2, 120, 110, 0.3),
          ended(2, 120, 110, 0.35, click(200, 200))}},
        {"too late for a double tap",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.1, click(200, 200)), began(2, 120, 110, 0.41),
          ended(2, 120, 110, 0.45, click(240, 220))}},
        {"too far for a double tap",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.1, click(200, 200)), began(2, 131, 100, 0.2),
          ended(2, 131, 100, 0.25, click(262, 200))}},
        {"interval and radius are inclusive",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.125, click(200, 200)), began(2, 130, 100, 0.425),
          ended(2, 130, 100, 0.5, click(200, 200))}},
        {"a long press is no tap", {began(1, 100, 100, 0), ended(1, 100, 100, 0.31)}},
        {"a touch that is no tap forgets the last tap, so the next nearby tap clicks its own point",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.1, click(200, 200)), began(2, 100, 100, 0.12),
          ended(2, 115, 100, 0.15), began(3, 110, 100, 0.2), ended(3, 110, 100, 0.25, click(220, 200))}},
        {"lifting beyond the tolerance is no tap",
         {began(1, 100, 100, 0), ended(1, 111, 100, 0.1)}},
        {"a tap beside the picture clicks the nearest pixel",
         {began(1, -50, 900, 0), ended(1, -50, 900, 0.1, click(0, 1599))}},
    });

    // With an unusable transform a tap does nothing and leaves no last tap behind: the next touch
    // nearby is no tap-and-drag and aims instead.
    for (double scale : {0.0, -1.0, notNumber}) {
        auto e = engine({}, {{1000, 800}, {2000, 1600}, {0, 0}, scale});
        run(e, {began(1, 100, 100, 0), ended(1, 100, 100, 0.1)}, "scale");
        e.updateTransform(halfScale());
        // The touch comes 0.1 s after the earlier lift at the same place, so a remembered tap
        // would make this a drag. It aims instead: 130 less the offset of 40 is 90, which is pixel
        // 180.
        run(e, {began(2, 100, 100, 0.2), moved(2, 100, 130, 0.45, {move(200, 180)})}, "after");
    }
}

TEST(TouchGestureEngine, AimingOffsetFadesNearTheBottomEdge) {
    // Offset 40: the full offset applies until the finger is within 80 points of the bottom.
    auto e = engine();
    // Up to 40 points, the offset is half the distance to the bottom edge. At 780 that is 10, so
    // the aim is 770 and the pixel 1540. Without the fade, the lowest 40 points of the picture
    // could not be reached.
    run(e, {
               began(1, 500, 300, 0),
               moved(1, 505, 300, 0.05),                       // within the tolerance: nothing
               moved(1, 500, 320, 0.1, {move(1000, 560)}),      // 40 above the finger
               moved(1, 500, 720, 0.2, {move(1000, 1360)}),     // exactly 80 from the edge: still 40
               moved(1, 500, 780, 0.3, {move(1000, 1540)}),     // 20 from the edge: 10
               moved(1, 500, 800, 0.4, {move(1000, 1599)}),     // at the edge: none, the bottom row
               moved(1, 500, 850, 0.5),                         // below the picture: same pixel, nothing
               moved(1, 1200, -50, 0.6, {move(1999, 0)}),       // kept in the picture
               ended(1, 1200, -50, 0.7),                        // an aiming finger never taps
           });

    struct Case {
        Point view;
        double offset;
        Point expected;
    } cases[] = {
        {{50, 50}, 10, {50, 40}},   {{50, 95}, 10, {50, 92.5}}, {{50, 100}, 10, {50, 100}},
        {{50, 5}, 10, {50, 0}},     {{-5, 120}, 10, {0, 100}},  {{150, 50}, 10, {100, 40}},
        {{50, 50}, 0, {50, 50}},    {{50, 50}, -10, {50, 50}},  {{50, 50}, notNumber, {50, 50}},
        {{50, 50}, inf, {50, 50}},
    };
    // Tries the rule by itself on a 100 x 100 area: at y 95 the edge is 5 away, so the offset is
    // 2.5 and the aim 92.5. An offset that is zero, negative or not finite counts as none, and the
    // result is kept inside the area.
    for (const auto& c : cases)
        EXPECT_EQ(TouchGestureEngine::aimPoint(c.view, c.offset, {{0, 0}, {100, 100}}), c.expected)
            << c.view.x << ", " << c.view.y << " offset " << c.offset;

    // The aim is limited to the part of the picture inside the view.
    auto zoomed = engine({}, {{1000, 800}, {2000, 1600}, {-500, -400}, 1});
    // The picture starts 500 points left of and 400 above the view, so view (0, 0) is pixel (500,
    // 400). The finger at (-20, 900) is first brought to (0, 800) and then lands on (500, 1200),
    // not on the picture's own bottom row.
    EXPECT_EQ(zoomed.pointerTarget({-20, 900}), (Point{500, 1200}));
    EXPECT_EQ(zoomed.pointerTarget({500, 300}), (Point{1000, 660}));
    auto outside = engine({}, {{1000, 800}, {2000, 1600}, {1200, 0}, 1});
    EXPECT_EQ(outside.pointerTarget({500, 300}), std::nullopt) << "no picture in the view";
    EXPECT_EQ(engine({}, {{1000, 800}, {2000, 1600}, {0, 0}, 0}).pointerTarget({1, 1}), std::nullopt);
}

// A touch within 0.4 s and 30 points of a tap may become a drag, but the press waits until 0.2 s
// after the click. With the click at 0.05 s, the move at 0.15 s sends nothing and the one at 0.3 s
// presses at (200, 200). It then applies the travel since the finger came down: 105 to 140 is 35
// points, or 70 pixels, giving (270, 200).
TEST(TouchGestureEngine, TapAndDragWaitsForThePressGuard) {
    runAll({
        {"guarded press, then relative moves, then release",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)), began(2, 105, 100, 0.1),
          moved(2, 130, 100, 0.15),  // 0.1 s after the click: nothing yet, travel not applied
          moved(2, 140, 100, 0.3, {move(200, 200), down(200, 200), haptic(HapticKind::dragStart), move(270, 200)}),
          moved(2, 140, 100, 0.35),  // no travel, no output
          ended(2, 150, 110, 0.4, {move(290, 220), up(290, 220), haptic(HapticKind::dragEnd)})}},
        {"lifting at the last drag point sends no move",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)), began(2, 105, 100, 0.1),
          moved(2, 140, 100, 0.5, {move(200, 200), down(200, 200), haptic(HapticKind::dragStart), move(270, 200)}),
          ended(2, 140, 100, 0.6, {up(270, 200), haptic(HapticKind::dragEnd)})}},
        {"lifting before the press sends nothing",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)), began(2, 105, 100, 0.1),
          moved(2, 130, 100, 0.15), ended(2, 130, 100, 0.2)}},
        {"too late after the tap: an ordinary aiming touch",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)), began(2, 105, 100, 0.46),
          moved(2, 130, 100, 0.5, {move(260, 120)})}},
        {"too far from the tap: an ordinary aiming touch",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)), began(2, 131, 100, 0.1),
          moved(2, 160, 100, 0.5, {move(320, 120)})}},
        {"a drag moves relative to the pointer and stays in the framebuffer",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)), began(2, 105, 100, 0.1),
          moved(2, -2000, 100, 0.5, {move(200, 200), down(200, 200), haptic(HapticKind::dragStart), move(0, 200)})}},
    });
}

// A second finger counts as a tap of its own if the first came down more than 0.1 s earlier or is
// already aiming. It clicks at the pointer, not under either finger. Afterwards the first finger
// is measured from where it then is: from 350, a move to 355 stays within the tolerance and 370
// aims. If the first finger lifts before the second, the rest is ignored until no finger is down.
TEST(TouchGestureEngine, SecondFingerClicks) {
    runAll({
        {"late second finger taps a left click at the pointer; the first must travel again",
         {began(1, 300, 300, 0), began(2, 400, 300, 0.2), moved(1, 350, 300, 0.22),  // first finger: nothing
          ended(2, 405, 300, 0.3, click(1000, 800)), moved(1, 355, 300, 0.35),         // within tolerance
          moved(1, 370, 300, 0.4, {move(740, 520)}), ended(1, 370, 300, 0.45)}},
        {"second finger after the first aimed",
         {began(1, 300, 300, 0), moved(1, 300, 330, 0.02, {move(600, 580)}), began(2, 400, 300, 0.04),
          ended(2, 400, 300, 0.1, click(600, 580))}},
        {"a held second finger is no tap",
         {began(1, 300, 300, 0), began(2, 400, 300, 0.2), ended(2, 400, 300, 0.51)}},
        {"the second finger moving turns it into a two-finger gesture that never right-clicks",
         {began(1, 300, 300, 0), began(2, 400, 300, 0.2), moved(2, 400, 305, 0.22), moved(2, 400, 311, 0.25),
          ended(2, 400, 311, 0.3), ended(1, 300, 300, 0.31)}},
        {"the first finger lifting first ignores the rest",
         {began(1, 300, 300, 0), began(2, 400, 300, 0.2), ended(1, 300, 300, 0.25), ended(2, 400, 300, 0.3),
          began(3, 500, 500, 0.4), ended(3, 500, 500, 0.45, click(1000, 1000))}},
    });
}

// Snapping is possible when idle with a pointer or while a finger aims, but not with a resting
// finger, a drag lock or no pointer. After a snap the pointer is held until the finger is more
// than 12 points from the given touch, so 332 still holds and 333 lets go. Once gone, the hold
// does not come back when the finger returns.
TEST(TouchGestureEngine, SnappingAndTheTwelvePointRelease) {
    auto e = engine();
    EXPECT_TRUE(e.canSnap()) << "idle with a pointer";
    run(e, {began(1, 300, 300, 0)});
    EXPECT_FALSE(e.canSnap()) << "a finger down that does not aim";
    EXPECT_EQ(e.aimingTouchLocation(), std::nullopt);
    run(e, {moved(1, 320, 300, 0.1, {move(640, 520)})});
    EXPECT_TRUE(e.canSnap());
    EXPECT_EQ(e.aimingTouchLocation(), (Point{320, 300}));

    EXPECT_EQ(e.applySnap({50, 60}, Point{320, 300}), (Outputs{move(50, 60)}));
    EXPECT_EQ(e.pointer(), (Point{50, 60}));
    run(e, {
               moved(1, 332, 300, 0.2),                    // exactly 12 points: the pointer stays
               moved(1, 320, 312, 0.3),
               moved(1, 333, 300, 0.4, {move(666, 520)}),  // beyond: follows, and the hold is gone
               moved(1, 330, 300, 0.5, {move(660, 520)}),
           });
    EXPECT_EQ(e.applySnap({70, 80}, Point{330, 300}), (Outputs{move(70, 80)}));
    run(e, {began(1, 900, 900, 0.6)});  // an id already down only clears the hold
    EXPECT_EQ(e.touchCount(), 1u);
    run(e, {moved(1, 331, 300, 0.7, {move(662, 520)})});
    // A snap with a bad target or a bad touch position is refused as a whole: it sends nothing,
    // and the next valid call works as usual.
    EXPECT_EQ(e.applySnap({notNumber, 80}, std::nullopt), Outputs{});
    EXPECT_EQ(e.applySnap({1, 2}, Point{inf, 0}), Outputs{});
    // With no touch given there is nothing to hold against, so the next move of a single point
    // already takes the pointer along.
    EXPECT_EQ(e.applySnap({90, 80}, std::nullopt), (Outputs{move(90, 80)}));
    run(e, {moved(1, 331, 301, 0.8, {move(662, 522)})});

    auto locked = engine();
    run(locked, {perform(toggleDrag, 0, {move(1000, 800), down(1000, 800), haptic(HapticKind::dragStart), lock(true)})});
    EXPECT_FALSE(locked.canSnap());
    auto noPointer = engine({}, {{1000, 800}, {0, 0}, {0, 0}, 0.5});
    EXPECT_FALSE(noPointer.canSnap());
}

// The centres are (10, 10), (40, 10) and (105, 105). From (37, 10) the second is 3 away and wins;
// (25, 10) is 15 from two of them and takes the earlier one. A radius that is NaN or infinite, or
// a point holding NaN, returns the point as it came.
TEST(SnapAssist, PullsOntoTheNearestTargetCentre) {
    const std::vector<Rect> targets = {{{0, 0}, {20, 20}}, {{30, 0}, {20, 20}}, {{100, 100}, {10, 10}}};
    struct Case {
        SnapAssist assist;
        Point point;
        Point expected;
    } cases[] = {
        {{15, true}, {12, 10}, {10, 10}},
        {{15, true}, {25, 10}, {10, 10}},  // equally near: the first wins
        {{15, true}, {37, 10}, {40, 10}},
        {{5, true}, {15, 10}, {10, 10}},   // exactly the radius away qualifies
        {{4.9, true}, {15, 10}, {15, 10}},
        {{15, false}, {12, 10}, {12, 10}},
        {{-1, true}, {10, 10}, {10, 10}},
        {{0, true}, {10, 10}, {10, 10}},
        {{0, true}, {10.5, 10}, {10.5, 10}},
        {{notNumber, true}, {12, 10}, {12, 10}},
        {{inf, true}, {12, 10}, {12, 10}},
        {{15, true}, {notNumber, 10}, {notNumber, 10}},
    };
    for (const auto& c : cases) {
        const Point p = c.assist.snap(c.point, targets);
        // The last case expects NaN, which fails any == comparison, so x is checked for being NaN
        // on both sides instead.
        EXPECT_TRUE(p == c.expected || (std::isnan(p.x) && std::isnan(c.expected.x)))
            << c.assist.radius << " at " << c.point.x << ", " << c.point.y << " gave " << p.x << ", " << p.y;
    }
    EXPECT_EQ((SnapAssist{15, true}.snap({12, 10}, {})), (Point{12, 10}));
}

TEST(TouchGestureEngine, TwoFingerScrollWithVelocityWeight) {
    // Gain 1 + speed / 100, so each step reveals the velocity the engine holds.
    Config c;
    // Start 0 and range 100 raise the gain by 1 for each 100 points/s from standstill, and a cap
    // of 100 is never reached here. With the defaults the gain would stay at 1 and hide the
    // velocity.
    c.scrollAccelerationStart = 0;
    c.scrollAccelerationRange = 100;
    c.maxScrollGain = 100;
    auto e = engine(c);
    run(e, {
               began(1, 400, 400, 0), began(2, 500, 400, 0.02),
               moved(1, 400, 410, 0.05),  // midpoint 5 points: undecided
               // Midpoint 12 points from the start: scroll, covering all travel since the fingers
               // came down. dt 0.08 weighs fully: velocity 150, gain 2.5, 30 -> 12 steps.
               moved(1, 400, 424, 0.1, {wheel(0, 12, 900, 824)}),
               // dt 0.01 weighs 0.2: velocity 150 + (500 - 150) x 0.2 = 220, gain 3.2: 16 -> 6, rest 1.
               moved(1, 400, 434, 0.11, {wheel(0, 6, 900, 834)}),
               // dt 0.0004 is no sample: velocity stays 220, 16 + 1 -> 6, rest 2.
               moved(1, 400, 444, 0.1104, {wheel(0, 6, 900, 844)}),
           });
    EXPECT_EQ(e.pointer(), (Point{900, 844})) << "the pointer follows the scroll anchor";

    // Natural scrolling and a lateral scroll.
    auto n = TouchGestureEngine(Config{}.make(), ScrollAccumulator(1, true, 2.5), halfScale());
    // The midpoint goes from 450 to 465, 15 points or 6 steps, and natural scrolling turns them
    // negative. The move at 0.05 s shifts it by 7.5 points and the spread by 15, both below their
    // thresholds, so nothing is sent yet.
    run(n, {began(1, 400, 400, 0), began(2, 500, 400, 0.02), moved(2, 515, 400, 0.05),
            moved(1, 415, 400, 0.1, {wheel(-6, 0, 930, 800)})});
}

TEST(TouchGestureEngine, MomentumCoastsOnlyFromAFreshSample) {
    const std::vector<Step> scroll = {
        began(1, 400, 400, 0), began(2, 500, 400, 0.02),
        moved(1, 400, 424, 0.1, {wheel(0, 4, 900, 824)}),  // velocity 150, 12 -> 4 steps, rest 2
        moved(1, 400, 434, 0.11, {wheel(0, 2, 900, 834)}), // velocity 220, 5 + 2 -> 2 steps, rest 2
    };
    {
        // Lifted 0.01 s after the last move: velocity 220 x 0.8 = 176, coasting.
        auto e = engine();
        run(e, scroll);
        run(e, {ended(1, 400, 434, 0.12)});
        EXPECT_TRUE(e.hasMomentum());
        EXPECT_FALSE(e.canSnap());
        // Closed form: travel = v tc (1 - e^(-dt/tc)); 2 + 176 x 0.3 x (1 - e^(-1/3)) = 16.97 -> 6.
        run(e, {ended(2, 500, 400, 0.15), tick(0.12), tick(0.22, {wheel(0, 6, 900, 834)})});
        EXPECT_EQ(e.pointer(), (Point{900, 834})) << "coasting does not move the pointer";
    }
    {
        // Lifted 0.09 s after the last move: that sample weighs fully and holds no movement.
        auto e = engine();
        run(e, scroll);
        run(e, {ended(1, 400, 434, 0.2), tick(0.3)});
        EXPECT_FALSE(e.hasMomentum());
    }
    for (bool enabled : {true, false}) {
        Config c;
        // The speed at the lift is 176 either way, above the minimum of 100, so this switch alone
        // decides whether coasting starts.
        c.momentumEnabled = enabled;
        auto e = engine(c);
        run(e, scroll);
        run(e, {ended(1, 400, 434, 0.12)});
        EXPECT_EQ(e.hasMomentum(), enabled);
        if (enabled) {
            run(e, {began(3, 10, 10, 0.13)});
            EXPECT_FALSE(e.hasMomentum()) << "a touch stops the coasting";
        }
    }
}

TEST(TouchGestureEngine, MomentumMatchesTheClosedFormTravel) {
    // Time constants below 0.05, negative ones and NaN are expected to behave as 0.05, which is
    // what t works out below.
    for (double tc : {0.3, 0.02, 0.05, -1.0, notNumber}) {
        Config c;
        c.momentumTimeConstant = tc;
        auto e = engine(c);
        run(e, coasting());
        ASSERT_TRUE(e.hasMomentum()) << tc;
        // Has to be read before the first tick, since the ticks use up the 2 points left over from
        // the scroll.
        const double rest = e.scroll.remainder().y;
        const double t = std::isnan(tc) || tc < 0.05 ? 0.05 : tc;
        double steps = 0, time = 0.12;
        int ticks = 0;
        // The limit on ticks makes a coasting that never stops fail at the ASSERT below instead of
        // hanging the test.
        while (e.hasMomentum() && ticks < 10000) {
            time += 1.0 / 60;
            ++ticks;
            for (const auto& o : e.momentumTick(time)) {
                const auto& m = std::get<GestureOutput::Mouse>(o.value);
                const auto& s = std::get<MouseEvent::Scroll>(m.event.value);
                EXPECT_EQ(s.dx, 0);
                EXPECT_EQ(s.x, 900);
                steps += s.dy;
            }
        }
        ASSERT_FALSE(e.hasMomentum());
        // Speed 176 decays below 20 after t ln(8.8); the travel up to the last tick, in steps.
        const double travel = 176 * t * (1 - std::exp(-(time - 0.12) / t));
        // Whole steps are sent and the fraction stays behind, so the sum may be up to one step
        // off. For 0.3 s, the speed takes 0.3 x ln(8.8), about 0.65 s, to fall to 20. The end is
        // noticed at a tick, which allows one tick of 1/60 s beyond that.
        EXPECT_NEAR(steps, (rest + travel) / 2.5, 1.0) << "time constant " << tc;
        EXPECT_NEAR(time - 0.12, t * std::log(176.0 / 20), 1.0 / 60 + 1e-9) << tc;
    }

    // With no slow-down the coasting ends at its maximum duration.
    Config c;
    // With an infinite time constant the speed stays at 176. The tick 0.5 s after the lift covers
    // 88 points, which with the 2 left over make 90, or 36 steps. The next 0.02 s adds 3.52
    // points, enough for one more step before the time limit ends it.
    c.momentumTimeConstant = inf;
    c.momentumMaxDuration = 0.5;
    auto e = engine(c);
    run(e, coasting());
    run(e, {tick(0.62, {wheel(0, 36, 900, 834)})});
    EXPECT_TRUE(e.hasMomentum()) << "exactly the maximum duration";
    run(e, {tick(0.64, {wheel(0, 1, 900, 834)})});
    EXPECT_FALSE(e.hasMomentum()) << "the tick that ends the coasting still sends its travel";
}

TEST(TouchGestureEngine, PinchZoomsAndPansWithoutMouseEvents) {
    // Each zoom factor is relative to the move before, not to the start: 1.3, 200 / 130 and 2
    // multiply to 4, the spread going from 100 to 400. The anchor is the new midpoint, and the pan
    // is how far the midpoint moved. The engine only reports these, so the later aiming move still
    // maps through the unchanged half scale.
    auto e = engine();
    const std::vector<Step> steps = {
        began(1, 400, 400, 0), began(2, 500, 400, 0.02),
        // Spread 130 (a change of 30) and midpoint 15 away: the pinch test comes first.
        moved(2, 530, 400, 0.1, {zoom(1.3, 465, 400), pan(15, 0)}),
        // Spread 200 (160, 120) about the midpoint (450, 340).
        moved(1, 370, 280, 0.2, {zoom(200.0 / 130.0, 450, 340), pan(-15, -60)}),
        moved(1, 370, 280, 0.3),
        moved(1, 210, 160, 0.35, {zoom(2, 370, 280), pan(-80, -60)}),
        ended(1, 210, 160, 0.4),  // no right click after a pinch
        ended(2, 530, 400, 0.5),
        began(3, 300, 300, 0.6), moved(3, 300, 400, 0.7, {move(600, 720)}),
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto out = apply(e, steps[i]);
        EXPECT_EQ(out, steps[i].expected) << i;
        // The first eight steps are the pinch up to its last lift. The aiming finger after it does
        // send a mouse move, so it is left out of this check.
        if (i < 8) {
            EXPECT_FALSE(hasMouse(out)) << i;
        }
    }
}

// Both fingers must come down within 0.1 s of each other, and the first lift must follow within
// 0.3 s of the second finger, not of the first: 0.1 to 0.39 s still clicks, 0.05 to 0.36 s does
// not. The click happens at the pointer on the first lift, and the second lift adds nothing. A
// third finger ends whatever was going on.
TEST(TouchGestureEngine, TwoFingerTapRightClicks) {
    runAll({
        {"right click at the pointer",
         {began(1, 400, 400, 0), began(2, 500, 400, 0.05), moved(1, 405, 402, 0.1), ended(1, 405, 402, 0.3,
          rightClick(1000, 800)), ended(2, 500, 400, 0.31)}},
        {"the first finger may have come down up to the window earlier",
         {began(1, 400, 400, 0), began(2, 500, 400, 0.1), ended(2, 500, 400, 0.39, rightClick(1000, 800)),
          ended(1, 400, 400, 0.41)}},
        {"too long after the second finger",
         {began(1, 400, 400, 0), began(2, 500, 400, 0.05), ended(1, 400, 400, 0.36)}},
        {"a third finger cancels, nothing until all are up",
         {began(1, 400, 400, 0), began(2, 500, 400, 0.05), began(3, 600, 400, 0.1), moved(1, 400, 440, 0.15),
          ended(1, 400, 400, 0.2), ended(2, 500, 400, 0.2), ended(3, 600, 400, 0.2),
          began(4, 100, 100, 0.3), ended(4, 100, 100, 0.35, click(200, 200))}},
        {"a third finger during a scroll ends the scroll",
         {began(1, 400, 400, 0), began(2, 500, 400, 0.02), moved(1, 400, 424, 0.1, {wheel(0, 4, 900, 824)}),
          began(3, 600, 400, 0.12), moved(1, 400, 500, 0.13), moved(2, 500, 500, 0.14), ended(1, 400, 500, 0.15),
          ended(2, 500, 500, 0.15), ended(3, 600, 400, 0.15)}},
    });
    // With no pointer there is nothing to click.
    auto e = engine({}, {{1000, 800}, {0, 0}, {0, 0}, 0.5});
    run(e, {began(1, 400, 400, 0), began(2, 500, 400, 0.05), ended(1, 400, 400, 0.2), ended(2, 500, 400, 0.2)});
}

// While the lock is on, a left click or a tap only ends it; the next one clicks again. Aiming
// moves carry the held button along. Scrolling under the lock happens at the pointer, (600, 600),
// and not at the fingers' midpoint, or the held button would be dragged away.
TEST(TouchGestureEngine, DragLockAndButtonActions) {
    const Outputs lockOn = {move(1000, 800), down(1000, 800), haptic(HapticKind::dragStart), lock(true)};
    // Releasing sends no move first, as the button goes up where the pointer already is.
    const Outputs lockOff = {up(1000, 800), haptic(HapticKind::dragEnd), lock(false)};
    runAll({
        {"toggle twice", {perform(toggleDrag, 0, lockOn), perform(toggleDrag, 1, lockOff), perform(toggleDrag, 2, lockOn)}},
        {"release", {perform(releaseDrag, 0), perform(toggleDrag, 0, lockOn), perform(releaseDrag, 1, lockOff),
                     perform(releaseDrag, 2)}},
        {"a left click only ends the lock", {perform(toggleDrag, 0, lockOn), perform(clickAction, 1, lockOff),
                                             perform(clickAction, 2, click(1000, 800))}},
        {"a right click ends the lock and right-clicks",
         {perform(toggleDrag, 0, lockOn), perform(rightClickAction, 1, [&] {
              // The release comes first and the right click after it, so the left button is up
              // before the right one goes down.
              Outputs o = lockOff;
              for (const auto& r : rightClick(1000, 800)) o.push_back(r);
              return o;
          }())}},
        {"a tap ends the lock and clicks nothing",
         {perform(toggleDrag, 0, lockOn), began(1, 100, 100, 1), ended(1, 100, 100, 1.1, lockOff),
          began(2, 100, 100, 1.2), ended(2, 100, 100, 1.3, click(200, 200))}},
        {"an aiming finger drags the held button, a scroll happens at the pointer",
         {perform(toggleDrag, 0, lockOn), began(1, 300, 300, 1), moved(1, 300, 340, 1.1, {move(600, 600)}),
          ended(1, 300, 340, 1.2), began(2, 400, 400, 2), began(3, 500, 400, 2.02),
          moved(2, 400, 424, 2.1, {wheel(0, 4, 600, 600)})}},
        {"scroll buttons", {perform(act({0}), 0), perform(act({-3}), 0, {wheel(0, -3, 1000, 800)}),
                            perform(act({5}), 0, {wheel(0, 5, 1000, 800)})}},
        {"no lock while a drag has pressed",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)), began(2, 105, 100, 0.1),
          moved(2, 140, 100, 0.5, {move(200, 200), down(200, 200), haptic(HapticKind::dragStart), move(270, 200)}),
          perform(toggleDrag, 0.6)}},
        {"a click after a tap forgets it", {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)),
                                            perform(clickAction, 0.1, click(200, 200)), began(2, 110, 100, 0.2),
                                            moved(2, 110, 140, 0.3, {move(220, 200)})}},
    });

    auto noPointer = engine({}, {{1000, 800}, {0, 0}, {0, 0}, 0.5});
    // Without a pointer there is no position to send, so the actions do nothing, and the failed
    // toggle must not leave the lock switched on.
    run(noPointer, {perform(toggleDrag, 0), perform(clickAction, 0), perform(rightClickAction, 0),
                    perform(act({3}), 0)});
    EXPECT_FALSE(noPointer.isDragLocked());
}

TEST(TouchGestureEngine, CancelAndReset) {
    const Outputs pressed = {move(200, 200), down(200, 200), haptic(HapticKind::dragStart), move(270, 200)};
    // Leaves a finger down at (140, 100) with the button pressed and the pointer at (270, 200).
    // The endings added below start from there.
    const std::vector<Step> drag = {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)),
                                    began(2, 105, 100, 0.1), moved(2, 140, 100, 0.5, pressed)};
    // Works on a copy, so the scripts share the opening steps without changing them for one
    // another.
    auto with = [&](std::vector<Step> tail) {
        std::vector<Step> s = drag;
        s.insert(s.end(), tail.begin(), tail.end());
        return s;
    };
    // Cancelling the dragging finger releases at the last drag point, with the haptic. A reset
    // during such a drag sends only the button release, while one during a drag lock also sends
    // the haptic and the lock change. Either way no button stays held, and later events from
    // fingers that were down before are ignored.
    runAll({
        {"cancelling the drag finger releases", with({cancelled(2, 0.6, {up(270, 200), haptic(HapticKind::dragEnd)})})},
        {"cancelling another finger leaves the drag going",
         with({began(3, 600, 600, 0.55), cancelled(3, 0.6), moved(2, 150, 100, 0.7, {move(290, 200)})})},
        {"an unknown finger", {cancelled(9, 0), ended(9, 1, 1, 0), moved(9, 1, 1, 0)}},
        {"cancel in a two-finger gesture ignores the rest",
         {began(1, 400, 400, 0), began(2, 500, 400, 0.05), cancelled(1, 0.1), ended(2, 500, 400, 0.2),
          began(3, 100, 100, 0.3), ended(3, 100, 100, 0.35, click(200, 200))}},
        {"cancel forgets the last tap",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)), began(2, 900, 700, 0.06),
          cancelled(2, 0.07), began(3, 110, 100, 0.1), ended(3, 110, 100, 0.15, click(220, 200))}},
        {"reset during a pressed drag", with({reset(0.6, {up(270, 200)}), moved(2, 150, 100, 0.7)})},
        {"reset during a drag lock",
         {perform(toggleDrag, 0, {move(1000, 800), down(1000, 800), haptic(HapticKind::dragStart), lock(true)}),
          began(1, 10, 10, 0.1), reset(0.2, {up(1000, 800), haptic(HapticKind::dragEnd), lock(false)}),
          ended(1, 10, 10, 0.3), reset(0.4)}},
    });

    auto e = engine();
    auto steps = coasting();
    // Drops the second finger's lift, so that it is still down when a third arrives and the reset
    // has two touches to clear.
    steps.pop_back();
    steps.push_back(began(3, 10, 10, 0.12));
    steps.push_back(reset(0.13));
    run(e, steps);
    EXPECT_EQ(e.touchCount(), 0u);
    EXPECT_FALSE(e.hasMomentum());
    EXPECT_EQ(e.pointer(), (Point{900, 834})) << "reset keeps the pointer";
}

TEST(TouchGestureEngine, NumbersThatAreNotFinite) {
    // A touch that starts with bad numbers is never tracked, so its later lift is unknown and does
    // nothing. Bad moves are skipped and the finger keeps its last good place. Lifts and resets
    // cannot be skipped like that, because a button could stay held: the drag lifted at an
    // infinite time is released at (270, 200), without following the finger to 150.
    runAll({
        {"a touch at NaN or infinity is ignored",
         {began(1, notNumber, 100, 0), began(2, 100, inf, 0), began(3, 100, 100, notNumber), began(4, 100, 100, inf),
          ended(1, 100, 100, 0.1), ended(4, 100, 100, 0.1), began(5, 100, 100, 0.2), ended(5, 100, 100, 0.3, click(200, 200))}},
        {"moves to NaN or infinity are ignored",
         {began(1, 100, 100, 0), moved(1, notNumber, 100, 0.05), moved(1, -inf, 100, 0.06), moved(1, 100, 100, inf),
          ended(1, 100, 100, 0.1, click(200, 200))}},
        {"a lift at NaN counts where the finger last was",
         {began(1, 100, 100, 0), ended(1, notNumber, notNumber, 0.1, click(200, 200))}},
        {"a lift at a time that is no number lets go without a tap",
         {began(1, 100, 100, 0), ended(1, 100, 100, notNumber), began(2, 100, 100, 0.2),
          ended(2, 100, 100, 0.25, click(200, 200))}},
        {"a drag lifted at an infinite time is released as cancelled",
         {began(1, 100, 100, 0), ended(1, 100, 100, 0.05, click(200, 200)), began(2, 105, 100, 0.1),
          moved(2, 140, 100, 0.5, {move(200, 200), down(200, 200), haptic(HapticKind::dragStart), move(270, 200)}),
          ended(2, 150, 100, inf, {up(270, 200), haptic(HapticKind::dragEnd)})}},
        {"actions at bad times do nothing",
         {perform(clickAction, notNumber), perform(toggleDrag, inf), perform(act({3}), -inf)}},
        {"reset at a bad time still lets go",
         {perform(toggleDrag, 0, {move(1000, 800), down(1000, 800), haptic(HapticKind::dragStart), lock(true)}),
          reset(notNumber, {up(1000, 800), haptic(HapticKind::dragEnd), lock(false)})}},
    });

    auto e = engine();
    run(e, coasting());
    // The accepted lift was at 0.12 s, so these ticks are either not finite or no later than that.
    // They must send nothing and leave the coasting able to go on.
    run(e, {tick(notNumber), tick(inf), tick(0.12), tick(0.1)});
    EXPECT_TRUE(e.hasMomentum()) << "ticks at bad, equal or earlier times change nothing";
}
