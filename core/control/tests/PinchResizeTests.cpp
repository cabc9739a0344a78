/*
 * Checks the arithmetic that turns two moving fingers into a new window rectangle. sizeDelta and
 * centerShift give the change in spread and midpoint, frame applies a size change around the
 * centre, and transform applies a shift and a size change together. Each expected rectangle is
 * written out in full, so size and position are checked together.
 */
#include "core/control/PinchResize.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace veltrik;

namespace {
// The visible frame starts below y = 0 and ends at 25 + 875 = 900, the bottom limit in the cases
// below.
const Rect screen{{0, 25}, {1440, 875}};

std::string text(const Rect& r) {
    return testing::PrintToString(std::vector<double>{r.minX(), r.minY(), r.width(), r.height()});
}
} // namespace

TEST(PinchResize, FrameKeepsTheCentreWithinTheVisibleFrameAndTheMinimum) {
    struct Case {
        const char* name;
        Rect frame;
        Size delta;
        Rect visible;
        Rect result;
    };
    // Growing 400 x 300 by 100 x 50 around the centre (300, 250) moves the origin to (50, 75).
    // Size is settled before position: 600 wide around x = 200 would start at -100, so it is moved
    // to 0 and keeps its width.
    const Case cases[] = {
        {"grows around the centre", {{100, 100}, {400, 300}}, {100, 50}, screen, {{50, 75}, {500, 350}}},
        {"never below the minimum", {{100, 100}, {400, 300}}, {-1000, -1000}, screen, {{220, 200}, {160, 100}}},
        {"never beyond the visible frame", {{100, 100}, {400, 300}}, {5000, 5000}, screen, {{0, 25}, {1440, 875}}},
        {"pushed inside at the left", {{0, 100}, {400, 300}}, {200, 0}, screen, {{0, 100}, {600, 300}}},
        {"pushed inside at the bottom", {{100, 600}, {400, 300}}, {0, 100}, screen, {{100, 500}, {400, 400}}},
        {"a narrow visible frame wins over the minimum", {{0, 0}, {100, 80}}, {-50, -50}, {{0, 0}, {120, 90}},
         {{0, 0}, {120, 90}}},
        // 100.5 wide: the half rounds away from zero, the same for x.
        {"rounds halves away from zero", {{10, 10}, {300, 200}}, {0.5, 0}, screen, {{10, 25}, {301, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(PinchResize::frame(c.frame, c.delta, c.visible)), text(c.result));
    }
}

TEST(PinchResize, TransformKeepsTheTitleBarAndAGripOnScreen) {
    const Rect window{{100, 100}, {400, 300}};
    struct Case {
        const char* name;
        Rect frame;
        Point shift;
        Size delta;
        Rect result;
    };
    // The limits follow from the edges: -300 + 400 = 100 at the left, 1440 - 100 = 1340 at the
    // right, 900 - 40 = 860 at the bottom.
    const Case cases[] = {
        {"moves and grows", window, {50, 20}, {100, 0}, {{100, 120}, {500, 300}}},
        {"100 points stay at the left", window, {-5000, 0}, {}, {{-300, 100}, {400, 300}}},
        {"100 points stay at the right", window, {5000, 0}, {}, {{1340, 100}, {400, 300}}},
        {"never above the top", window, {0, -5000}, {}, {{100, 25}, {400, 300}}},
        {"40 points stay at the bottom", window, {0, 5000}, {}, {{100, 860}, {400, 300}}},
        {"a minimum-sized window keeps 100 points", {{100, 100}, {160, 100}}, {-5000, 0}, {}, {{-60, 100}, {160, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(PinchResize::transform(c.frame, c.shift, c.delta, screen)), text(c.result));
    }
    // Narrower than the reach (on a visible frame narrower than the minimum): all of it stays.
    const Rect narrow{{0, 0}, {90, 500}};
    // The height still rises from 30 to the minimum of 100, while the width stays at the 90
    // available.
    EXPECT_EQ(text(PinchResize::transform({{0, 0}, {90, 30}}, {-5000, 0}, {}, narrow)), text({{0, 0}, {90, 100}}));
    EXPECT_EQ(text(PinchResize::transform({{0, 0}, {90, 30}}, {5000, 5000}, {}, narrow)), text({{0, 460}, {90, 100}}));
}

TEST(PinchResize, FingerSpreadAndMidpoint) {
    const Point a{100, 100}, b{200, 300}, a2{80, 90}, b2{240, 310};
    // The spread goes from (100, 200) to (160, 220), a change of (60, 20), halved by the scale of
    // 2. The midpoint moves from (150, 200) to (160, 200), so 10 becomes 5.
    EXPECT_EQ(PinchResize::sizeDelta(a, b, a2, b2, 2), (Size{30, 10}));
    EXPECT_EQ(PinchResize::centerShift(a, b, a2, b2, 2), (Point{5, 0}));
    // A scale that cannot divide sensibly gives no change at all, so no infinite or NaN size comes
    // out.
    for (double scale : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(PinchResize::sizeDelta(a, b, a2, b2, scale), Size::zero());
        EXPECT_EQ(PinchResize::centerShift(a, b, a2, b2, scale), Point::zero());
    }
}
