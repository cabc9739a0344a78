/*
 * Checks the geometry types, the host clock and the mapping between video pixels and display
 * points. Most tests walk a table of inputs and expected results and print the failing input. The
 * mapping tests cover both directions: displayPoint clamps into the picture, videoPoint does not,
 * so a round trip holds only for points inside the video. Zero, negative, infinite and NaN inputs
 * have cases of their own because they take separate paths or fall out of comparisons.
 */
#include "core/base/Geometry.hpp"
#include "core/model/HelperDisplayMapping.hpp"
#include "core/base/HostClock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace veltrik;

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
// Only const, since std::nan is not a constexpr function.
const double NaN = std::nan("");
} // namespace

TEST(Geometry, RectEdgesAndDistances) {
    // The right and bottom edges are origin plus size, 10 + 100 = 110 and 20 + 50 = 70, and the
    // centre is (10 + 50, 20 + 25).
    const Rect r{{10, 20}, {100, 50}};
    EXPECT_EQ(r.maxX(), 110);
    EXPECT_EQ(r.maxY(), 70);
    EXPECT_EQ(r.minY(), 20);
    EXPECT_EQ(r.center(), (Point{60, 45}));
    struct Case { Point p; bool inside; double distance; };
    // Distance is measured to the nearest point of the rectangle and is 0 inside. (113, 74) lies 3
    // right of and 4 below the corner (110, 70), which gives 5; (60, 10) is straight above, so
    // only the vertical gap of 10 counts.
    const Case cases[] = {
        {{10, 20}, true, 0},    {{110, 70}, true, 0},   {{110, 20}, true, 0}, {{10, 70}, true, 0},
        {{60, 45}, true, 0},    {{110.001, 45}, false, 0.001}, {{60, 10}, false, 10},
        {{113, 74}, false, 5},  {{7, 16}, false, 5},    {{0, 45}, false, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.contains(c.p), c.inside) << c.p.x << "," << c.p.y;
        // A tolerance is needed because a difference such as 110.001 - 110 is not exactly 0.001 in
        // binary floating point.
        EXPECT_NEAR(r.distance(c.p), c.distance, 1e-9) << c.p.x << "," << c.p.y;
    }
    EXPECT_EQ((Point{3, 4}).distance(Point::zero()), 5);
    EXPECT_EQ((Point{-1, -1}.distance({-1, -1})), 0);
    EXPECT_EQ((Point{1, 2} + Point{3, 4}), (Point{4, 6}));
    EXPECT_EQ((Point{1, 2} + Point{-4, 0.5}), (Point{-3, 2.5}));
    EXPECT_EQ(Point::zero(), (Point{0, 0}));
    EXPECT_EQ(Size::zero(), (Size{0, 0}));
    EXPECT_EQ(r.width(), 100);
    EXPECT_EQ(r.height(), 50);

    // Every edge and corner counts as inside, a hair beyond does not.
    const Rect s{{10, 20}, {30, 40}}; // x 10..40, y 20..60
    // The two cases at distance 5 differ in kind: (43, 64) is diagonal from the corner (40, 60),
    // while (45, 30) is level with the right edge.
    const Case edges[] = {
        {{25, 40}, true, 0},         {{10, 20}, true, 0},         {{40, 60}, true, 0},         {{40, 20}, true, 0},
        {{10, 60}, true, 0},         {{40, 35}, true, 0},         {{25, 60}, true, 0},         {{40.0001, 35}, false, 0.0001},
        {{9.9999, 35}, false, 0.0001}, {{25, 60.0001}, false, 0.0001}, {{25, 19.9999}, false, 0.0001},
        {{0, 30}, false, 10},        {{25, 70}, false, 10},       {{43, 64}, false, 5},        {{45, 30}, false, 5},
    };
    for (const auto& c : edges) {
        EXPECT_EQ(s.contains(c.p), c.inside) << c.p.x << "," << c.p.y;
        EXPECT_NEAR(s.distance(c.p), c.distance, 1e-9) << c.p.x << "," << c.p.y;
    }
}

TEST(Geometry, SizeIsEmpty) {
    struct Case { Size s; bool empty; };
    // One side at or below zero is enough to be empty. There is no minimum size or area, so 0.001
    // wide still counts as a real size.
    const Case cases[] = {{{0, 100}, true}, {{-1, 5}, true}, {{1, 1}, false},       {{5, 0}, true},
                          {{0.5, 0.5}, false}, {{5, -1}, true}, {{0.001, 1e9}, false}, {{0, 0}, true}};
    for (const auto& c : cases) EXPECT_EQ(c.s.isEmpty(), c.empty) << c.s.width << "x" << c.s.height;
}

TEST(Geometry, EqualityAndHashFollowFloatingPointRules) {
    EXPECT_EQ((Point{0.0, -0.0}), (Point{-0.0, 0.0}));
    // 0.0 and -0.0 compare equal but differ in their bits, so a hash over the raw bits would break
    // the rule that equal values hash alike.
    EXPECT_EQ(std::hash<Point>{}(Point{0.0, -0.0}), std::hash<Point>{}(Point{-0.0, 0.0}));
    const Rect withNaN{{NaN, 0}, {1, 1}};
    // NaN differs from itself, so a rectangle holding one is not even equal to itself and could
    // not be found again as a hash key.
    EXPECT_FALSE(withNaN == withNaN);
    // Equality is exact, with no tolerance for small differences.
    EXPECT_NE((Rect{{0, 0}, {1, 1}}), (Rect{{0, 0}, {1, 1.0000001}}));
    EXPECT_EQ(std::hash<Rect>{}(Rect{{0.0, -0.0}, {1, 2}}), std::hash<Rect>{}(Rect{{-0.0, 0.0}, {1, 2}}));
    const Point notANumber{NaN, 0};
    EXPECT_FALSE(notANumber == notANumber);
    EXPECT_FALSE((Size{1, 2}) == (Size{2, 1}));
}

TEST(HostClock, NeverDecreasesAcrossThreads) {
    // The threads only set this flag and the main thread checks it after joining. It is atomic
    // because several of them may write it at once.
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            double last = HostClock::now();
            for (int i = 0; i < 200000; ++i) {
                const double now = HostClock::now();
                // Equal readings are allowed, since two calls can fall within the same tick; only
                // a step backwards fails.
                if (now < last) bad = true;
                last = now;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad.load());
    EXPECT_DOUBLE_EQ(HostClock::secondsPerTick(), 1e-9);

    // A reading handed to another thread is never later than that thread's own next reading.
    std::atomic<double> handed{0};
    std::atomic<bool> failed{false};
    // The joined threads must be cleared out first, otherwise the second join loop would join them
    // again and throw.
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // The shared value has to be loaded before this thread reads the clock. The
                // acquire pairs with the release in the exchange below, so the reading seen here
                // was taken before the one that follows.
                const double seen = handed.load(std::memory_order_acquire);
                const double mine = HostClock::now();
                if (mine < seen) failed = true;
                double expected = handed.load(std::memory_order_relaxed);
                // Raises the shared value to the latest reading and never lowers it. A failed
                // exchange reloads expected, so the loop also ends once another thread has stored
                // a value at least as late as mine.
                while (expected < mine && !handed.compare_exchange_weak(expected, mine, std::memory_order_release)) {
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    const double a = HostClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The sleep lasts at least 20 ms and may overrun on a busy machine; the tolerance accepts 5 to
    // 35 ms.
    EXPECT_NEAR(HostClock::now() - a, 0.020, 0.015);
}

TEST(HelperDisplayMapping, FittedVideoSize) {
    struct Case { double w, h, maxW, maxH; Size expected; };
    // One scale serves both sides, the smaller of the two limits' ratios and at most 1, and each
    // side is then cut down to an even number. For 4000x3000 within 3000x2000 the ratios are 0.75
    // and 0.667, so the result is 2666.67 by 2000, cut to 2666x2000. A source side that is zero,
    // negative or not finite gives 0x0, whereas an unusable limit is just ignored.
    const Case cases[] = {
        {3024, 1964, 2560, 0, {2560, 1662}},   // the shrink rounds the odd height down
        {1920, 1080, 2560, 0, {1920, 1080}},   // never upscaled
        {1920, 1080, 1280, 0, {1280, 720}},
        {1920, 1080, 0, 540, {960, 540}},
        {1920, 1080, 1920, 540, {960, 540}},   // the tighter limit wins
        {1, 1, 0, 0, {2, 2}},                  // sides at least 2
        {3, 3, 0, 0, {2, 2}},
        {1921, 1081, -5, -5, {1920, 1080}},    // odd sides become even; negative limits limit nothing
        {3327.4, 1663.7, 0, 0, {3326, 1662}},
        {0, 1080, 2560, 0, {0, 0}},
        {1920, -1, 2560, 0, {0, 0}},
        {NaN, 1080, 0, 0, {0, 0}},
        {inf, 1080, 2560, 0, {0, 0}},
        {1920, inf, 0, 0, {0, 0}},
        {1920, 1080, NaN, NaN, {1920, 1080}},  // a limit that is not a number limits nothing
        {1920, 1080, inf, inf, {1920, 1080}},
        {4000, 3000, 3000, 2000, {2666, 2000}},
        {1, 1, 2560, 0, {2, 2}},
        {1663, 1001, 0, 0, {1662, 1000}},
        {1663.7, 1000, 0, 0, {1662, 1000}},
        {3840, 2160, 2560, 1080, {1920, 1080}},
        {1920, 1080, -1, -1, {1920, 1080}},
        {3, 3, 1, 0, {2, 2}},
        {0, 1080, 0, 0, {0, 0}},
        {1920, 0, 2560, 1440, {0, 0}},
        {-1920, 1080, 0, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        const Size s = HelperDisplayMapping::fittedVideoSize(c.w, c.h, c.maxW, c.maxH);
        EXPECT_EQ(s, c.expected) << c.w << "x" << c.h << " max " << c.maxW << "x" << c.maxH << " gave "
                                 << s.width << "x" << s.height;
    }
}

TEST(HelperDisplayMapping, DisplayPointClampsIntoTheLastPixel) {
    // The scale is 1440 / 1920 = 0.75 across and 900 / 1080 = 0.8333 down, added to the origin
    // (100, 50). Input is clamped to 0 to 1919 and 0 to 1079 first, so the largest result is x
    // 1539.25 and not the display's edge at 1540.
    const HelperDisplayMapping m{{1920, 1080}, {100, 50}, {1440, 900}};
    struct Case { double x, y; Point expected; };
    const Case cases[] = {
        {0, 0, {100, 50}},
        {-5, -5, {100, 50}},
        {960, 540, {100 + 720, 50 + 450}},
        {1919, 1079, {100 + 1919 * 1440.0 / 1920, 50 + 1079 * 900.0 / 1080}},
        {1920, 1080, {100 + 1919 * 1440.0 / 1920, 50 + 1079 * 900.0 / 1080}},
        {1e12, -1e12, {100 + 1919 * 1440.0 / 1920, 50}},
        {inf, -inf, {100 + 1919 * 1440.0 / 1920, 50}},
    };
    for (const auto& c : cases) EXPECT_EQ(m.displayPoint(c.x, c.y), c.expected) << c.x << "," << c.y;

    const Point p = m.displayPoint(NaN, 10);
    // NaN passes through the clamp, so a caller must not take the result for a point on the
    // display.
    EXPECT_TRUE(std::isnan(p.x));

    // Half scale: the last pixel, not the display's far corner.
    const HelperDisplayMapping half{{1920, 1080}, {100, 50}, {960, 540}};
    // At scale 0.5 the last pixel maps to 100 + 1919 * 0.5 = 1059.5. An input of 1919.5 is past
    // the last pixel's index and clamps to the same place.
    const Case halfCases[] = {
        {960, 540, {580, 320}},  {1919, 1079, {1059.5, 589.5}}, {5000, 5000, {1059.5, 589.5}},
        {-inf, inf, {100, 589.5}}, {1919.5, 0, {1059.5, 50}},
    };
    for (const auto& c : halfCases) EXPECT_EQ(half.displayPoint(c.x, c.y), c.expected) << c.x << "," << c.y;
    // The axes are independent: a NaN x leaves y at 50 + 10 * 0.5 = 55.
    EXPECT_EQ(half.displayPoint(NaN, 10).y, 55);

    // One unusable video side is enough to send any input to the display origin, on both axes,
    // which avoids a division by zero.
    for (const Size video : {Size{0, 0}, Size{0, 1080}, Size{1920, -1}, Size{NaN, 1080}, Size{1920, 0}, Size{-1, 1080}, Size{1920, NaN}}) {
        const HelperDisplayMapping empty{video, {7, 9}, {1440, 900}};
        for (const auto& q : {Point{0, 0}, Point{500, 500}, Point{-5, 9999}})
            EXPECT_EQ(empty.displayPoint(q.x, q.y), (Point{7, 9})) << video.width << " x " << video.height;
    }
}

TEST(HelperDisplayMapping, VideoPointInvertsDisplayPointWithoutClamping) {
    const HelperDisplayMapping m{{2560, 1662}, {-1512, 0}, {1512, 982}};
    // The samples stop at 2559 and 1661, the last pixel on each axis. Anything beyond would be
    // clamped by displayPoint and could not come back unchanged.
    for (double x : {0.0, 1.0, 640.5, 1279.0, 2559.0})
        for (double y : {0.0, 3.25, 831.0, 1661.0}) {
            const Point back = m.videoPoint(m.displayPoint(x, y));
            EXPECT_NEAR(back.x, x, 1e-9);
            EXPECT_NEAR(back.y, y, 1e-9);
        }
    // The display starts at x -1512, so this point is 10 points left of it and gives about -16.9
    // video pixels instead of being held at 0.
    EXPECT_EQ(m.videoPoint({-1512 - 10, -10}).x, -10 * 2560.0 / 1512);
    EXPECT_GT(m.videoPoint({100, 2000}).y, 1662);
    // The inverse divides by the display size, so here an unusable display side gives the zero
    // point.
    for (const Size display : {Size{0, 900}, Size{960, 0}, Size{-960, 540}, Size{NaN, 540}}) {
        const HelperDisplayMapping noDisplay{{1920, 1080}, {0, 0}, display};
        EXPECT_EQ(noDisplay.videoPoint({10, 10}), Point::zero());
    }
    const HelperDisplayMapping half{{1920, 1080}, {100, 50}, {960, 540}};
    EXPECT_EQ(half.videoPoint({580, 320}), (Point{960, 540}));
    // The origin is subtracted before scaling: (2000 - 100) * 2 = 3800 and (1000 - 50) * 2 = 1900,
    // well outside the 1920x1080 video.
    EXPECT_EQ(half.videoPoint({2000, 1000}), (Point{3800, 1900}));
    EXPECT_EQ(half.videoPoint({0, 0}), (Point{-200, -100}));
}

TEST(HelperDisplayMapping, EqualityOverAllSixNumbers) {
    const HelperDisplayMapping a{{1920, 1080}, {0, 0}, {1440, 900}};
    HelperDisplayMapping b = a;
    EXPECT_EQ(a, b);
    // Changing a single number, here the origin's y, must already make the mappings differ.
    b.displayOrigin.y = 1;
    EXPECT_NE(a, b);
}
