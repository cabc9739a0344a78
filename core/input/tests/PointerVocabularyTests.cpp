/*
 * Pins the behaviour of the scroll accumulator, the touch configuration and the pointer value
 * types with GoogleTest. Scroll steps and gain come from tables: a loop builds an object from each
 * row, compares its answers and names the row on failure. Within a scroll row the calls run in
 * order on one accumulator, because each expected remainder depends on the travel before it. The
 * other tests check equality, constructor argument order and fixed constants.
 */
#include "core/input/GestureOutput.hpp"
#include "core/input/HapticKind.hpp"
#include "core/input/MouseButton.hpp"
#include "core/input/PointerAction.hpp"
#include "core/input/ScrollAccumulator.hpp"
#include "core/input/ScrollButtonTiming.hpp"
#include "core/input/TouchConfiguration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace veltrik;

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
// NaN makes every ordered comparison false, so these rows cover input that a plain check such as
// step <= 0 would let pass.
const double notANumber = std::nan("");

// One add() call and what must hold after it: steps is the returned count, nullopt when neither
// axis completes a step; remainder is the travel still held, in scaled units and not in steps.
struct Step {
    double dx, dy;
    std::optional<Point> steps;
    Point remainder;
};

// Remainders are rounded doubles: 1 - 1.2 is not exactly the literal -0.2, hence the tolerance.
void expectNear(Point actual, Point expected, const std::string& where) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9) << where;
    EXPECT_NEAR(actual.y, expected.y, 1e-9) << where;
}
} // namespace

TEST(ScrollAccumulator, TurnsTravelIntoWholeSteps) {
    struct Case {
        const char* name;
        double sensitivity;
        bool natural;
        double perStep;
        std::vector<Step> steps;
    };
    // With 2.5 per step, travel of 6 makes two steps (5) and keeps 1; a following -1.2 leaves
    // -0.2, which is no step. Sensitivity applies before the division: at 2, travel (-3, 4)
    // becomes (-6, 8), giving steps (-2, 3) and remainder (-1, 0.5). Some rows add good travel
    // after a rejected call to show that the remainder survived: 2 held plus 1 gives one step and
    // 0.5.
    const Case cases[] = {
        {"whole steps and the remainder back", 1, false, 2.5,
         {{0, 6, Point{0, 2}, {0, 1}}, {0, -1.2, std::nullopt, {0, -0.2}}}},
        {"natural scrolling inverts", 1, true, 2.5, {{0, 6, Point{0, -2}, {0, -1}}}},
        {"small travel accumulates", 1, false, 2.5,
         {{0, 1, std::nullopt, {0, 1}}, {0, 1, std::nullopt, {0, 2}}, {0, 1, Point{0, 1}, {0, 0.5}}}},
        {"both axes, truncated toward zero", 2, false, 2.5, {{-3, 4, Point{-2, 3}, {-1, 0.5}}}},
        {"one axis is enough", 1, false, 2.5, {{2.5, 0.1, Point{1, 0}, {0, 0.1}}}},
        {"sensitivity scales", 0.5, false, 1, {{5, -5, Point{2, -2}, {0.5, -0.5}}}},
        {"zero step leaves it alone", 1, false, 0, {{0, 100, std::nullopt, {0, 0}}}},
        {"negative step leaves it alone", 1, false, -2.5, {{0, 100, std::nullopt, {0, 0}}}},
        {"infinite step leaves it alone", 1, false, inf, {{0, 100, std::nullopt, {0, 0}}}},
        {"NaN step leaves it alone", 1, false, notANumber, {{0, 100, std::nullopt, {0, 0}}}},
        {"NaN and infinite travel leave the remainder", 1, false, 2.5,
         {{0, 2, std::nullopt, {0, 2}}, {notANumber, 1, std::nullopt, {0, 2}}, {0, inf, std::nullopt, {0, 2}},
          {0, 1, Point{0, 1}, {0, 0.5}}}},
        {"NaN sensitivity", notANumber, false, 2.5, {{0, 10, std::nullopt, {0, 0}}}},
        {"overflowing travel leaves the remainder", 1e300, false, 2.5,
         {{0, 2e-300, std::nullopt, {0, 2}}, {0, 1e300, std::nullopt, {0, 2}}, {0, 1e-300, Point{0, 1}, {0, 0.5}}}},
        {"both axes whole, then a remainder on each", 2, false, 2.5,
         {{5, -2.5, Point{4, -2}, {0, 0}}, {-0.5, 0.5, std::nullopt, {-1, 1}}}},
        {"infinite sensitivity", inf, false, 2.5, {{0, 10, std::nullopt, {0, 0}}}},
        {"minus infinite travel leaves the remainder", 1, false, 2.5, {{0, 1, std::nullopt, {0, 1}}, {-inf, 0, std::nullopt, {0, 1}}}},
    };
    for (const auto& c : cases) {
        ScrollAccumulator acc(c.sensitivity, c.natural, c.perStep);
        expectNear(acc.remainder(), {0, 0}, c.name);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            const std::string where = std::string(c.name) + ", step " + std::to_string(i);
            const auto result = acc.add(s.dx, s.dy);
            EXPECT_EQ(result, s.steps) << where;
            expectNear(acc.remainder(), s.remainder, where);
        }
    }
}

TEST(ScrollAccumulator, ResetAndEquality) {
    ScrollAccumulator a(1, false, ScrollAccumulator::defaultPixelsPerWheelStep);
    EXPECT_EQ(ScrollAccumulator::defaultPixelsPerWheelStep, 2.5);
    // Copied before any travel, so it is the state that reset() must restore.
    const ScrollAccumulator fresh = a;
    a.add(0, 1);
    EXPECT_NE(a, fresh) << "the remainder takes part";
    a.reset();
    EXPECT_EQ(a.remainder(), Point::zero());
    EXPECT_EQ(a, fresh);
    // Each of these differs from fresh in one constructor argument, so an operator== that ignored
    // that setting would fail here.
    EXPECT_NE(fresh, ScrollAccumulator(1, true, 2.5));
    EXPECT_NE(fresh, ScrollAccumulator(2, false, 2.5));
    EXPECT_NE(fresh, ScrollAccumulator(1, false, 3));
    // A negative zero step count is no step.
    ScrollAccumulator neg(1, false, 2.5);
    // Travel of -1 is -0.4 of a step and truncates to -0.0, which compares equal to 0, so neither
    // axis has a step.
    EXPECT_EQ(neg.add(-0.0, -1), std::nullopt);
}

namespace {
// The three parameters land in positions 13 to 15 of 20 positional arguments. Neighbouring doubles
// can be swapped there without a compile error.
TouchConfiguration configuration(double start, double range, double maxGain) {
    return TouchConfiguration(0.25, 10, 0.35, 30, 0.3, 40, 0.08, 0.3, 12, 8, 40, 0.15, start, range, maxGain, true,
                              300, 0.325, 20, 2.5);
}
} // namespace

TEST(TouchConfiguration, ScrollGain) {
    struct Case {
        const char* name;
        double start, range, maxGain, speed, gain;
    };
    // The expected gain is 1 + (speed - start) / range, held between 1 and maxGain: speed 400
    // gives 1 + 200 / 400 = 1.5, while 5000 would give 13 and is capped at 3. NaN, an infinite
    // speed or a range of 0 or less gives 1, which leaves scrolling unscaled.
    const Case cases[] = {
        {"below the start", 200, 400, 3, 100, 1},
        {"at the start", 200, 400, 3, 200, 1},
        {"above the start", 200, 400, 3, 400, 1.5},
        {"one range above", 200, 400, 3, 600, 2},
        {"capped", 200, 400, 3, 5000, 3},
        {"a cap below 1 gives 1", 200, 400, 0.5, 5000, 1},
        {"negative speed", 200, 400, 3, -1000, 1},
        {"infinite speed", 200, 400, 3, inf, 1},
        {"NaN speed", 200, 400, 3, notANumber, 1},
        {"range 0", 200, 0, 3, 5000, 1},
        {"negative range", 200, -10, 3, 5000, 1},
        {"NaN range", 200, notANumber, 3, 5000, 1},
        {"NaN start", notANumber, 400, 3, 5000, 1},
        {"half a range above", 100, 200, 3, 200, 1.5},
        {"a cap of exactly 1", 100, 200, 1, 1000, 1},
        {"start 0, negative speed", 0, 100, 10, -50, 1},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(configuration(c.start, c.range, c.maxGain).scrollGain(c.speed), c.gain) << c.name;
}

TEST(TouchConfiguration, EqualityIsFieldByField) {
    const TouchConfiguration base = configuration(200, 400, 3);
    EXPECT_EQ(base, configuration(200, 400, 3));
    // Changes one field at a time in a copy of base, so an operator== that skips a field fails
    // with that field's number. A new field needs an entry in the array and a larger loop bound,
    // or it goes untested.
    for (int field = 0; field < 20; ++field) {
        TouchConfiguration changed = base;
        // Rebuilt on each pass because the pointers refer to this pass's copy. The nullptr at
        // index 15 holds the place of the bool momentumEnabled, which the else branch flips.
        double* doubles[] = {&changed.tapMaxDuration,       &changed.tapMovementTolerance,
                             &changed.doubleTapInterval,    &changed.doubleTapRadius,
                             &changed.tapDragWindow,        &changed.tapDragRadius,
                             &changed.simultaneousTouchWindow, &changed.twoFingerTapMaxDuration,
                             &changed.pinchThreshold,       &changed.scrollThreshold,
                             &changed.pointerOffset,        &changed.dragPressGuard,
                             &changed.scrollAccelerationStart, &changed.scrollAccelerationRange,
                             &changed.maxScrollGain,        nullptr,
                             &changed.momentumMinSpeed,     &changed.momentumTimeConstant,
                             &changed.momentumStopSpeed,    &changed.momentumMaxDuration};
        if (doubles[field])
            *doubles[field] += 0.001;
        else
            changed.momentumEnabled = !changed.momentumEnabled;
        EXPECT_NE(base, changed) << "field " << field + 1;
    }
    // The constructor keeps the argument order.
    EXPECT_EQ(base.tapMaxDuration, 0.25);
    EXPECT_EQ(base.scrollAccelerationStart, 200);
    EXPECT_EQ(base.momentumMaxDuration, 2.5);
    EXPECT_TRUE(base.momentumEnabled);
}

TEST(PointerVocabulary, EqualityByCaseAndPayload) {
    using E = MouseEvent;
    // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
    // braces, but not inside parentheses.
    EXPECT_NE((E{E::Scroll{0, 3, 10, 20}}), (E{E::Scroll{0, 3, 10, 21}})) << "same steps, other position";
    EXPECT_EQ((E{E::Scroll{0, 3, 10, 20}}), (E{E::Scroll{0, 3, 10, 20}}));
    EXPECT_NE((E{E::ButtonDown{MouseButton::left, 1, 2}}), (E{E::ButtonUp{MouseButton::left, 1, 2}}));
    EXPECT_NE((E{E::ButtonDown{MouseButton::left, 1, 2}}), (E{E::ButtonDown{MouseButton::right, 1, 2}}));
    EXPECT_NE((E{E::Move{1, 2}}), (E{E::Move{2, 1}}));

    using P = PointerAction;
    EXPECT_EQ((P{P::Scroll{3}}), (P{P::Scroll{3}}));
    EXPECT_NE((P{P::Scroll{3}}), (P{P::Scroll{-3}}));
    // A scroll of 0 must still differ from a click, so the kind counts even when the payload is
    // zero.
    EXPECT_NE((P{P::Scroll{0}}), (P{P::Click{}}));
    EXPECT_NE((P{P::ToggleDrag{}}), (P{P::ReleaseDrag{}}));
    EXPECT_NE((P{P::Click{}}), (P{P::RightClick{}}));

    using G = GestureOutput;
    EXPECT_EQ((G{G::Mouse{E{E::Move{1, 2}}}}), (G{G::Mouse{E{E::Move{1, 2}}}}));
    EXPECT_NE((G{G::Mouse{E{E::Move{1, 2}}}}), (G{G::Mouse{E{E::Move{1, 3}}}}));
    EXPECT_NE((G{G::ViewPan{{1, 2}}}), (G{G::ViewZoom{1, {1, 2}}}));
    EXPECT_NE((G{G::ViewZoom{2, {1, 2}}}), (G{G::ViewZoom{2, {1, 2.5}}}));
    EXPECT_NE((G{G::Haptic{HapticKind::dragStart}}), (G{G::Haptic{HapticKind::dragEnd}}));
    EXPECT_NE((G{G::DragLockChanged{true}}), (G{G::DragLockChanged{false}}));
    EXPECT_NE((G{G::ViewPan{{1, 1}}}), (G{G::Mouse{E{E::Move{1, 1}}}}));

    EXPECT_EQ(std::vector<MouseButton>(std::begin(allMouseButtons), std::end(allMouseButtons)),
              (std::vector<MouseButton>{MouseButton::left, MouseButton::right}));
    EXPECT_EQ(std::vector<HapticKind>(std::begin(allHapticKinds), std::end(allHapticKinds)),
              (std::vector<HapticKind>{HapticKind::click, HapticKind::rightClick, HapticKind::dragStart, HapticKind::dragEnd}));

    // Compared exactly, so the fractional constants must be the doubles nearest to 0.4 and 0.1.
    EXPECT_EQ(ScrollButtonTiming::pressSteps, 3);
    EXPECT_EQ(ScrollButtonTiming::repeatDelay, 0.4);
    EXPECT_EQ(ScrollButtonTiming::repeatInterval, 0.1);
    EXPECT_EQ(ScrollButtonTiming::repeatSteps, 2);
}
