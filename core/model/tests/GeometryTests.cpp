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
const double NaN = std::nan("");
} // namespace

TEST(Geometry, RectEdgesAndDistances) {
    const Rect r{{10, 20}, {100, 50}};
    EXPECT_EQ(r.maxX(), 110);
    EXPECT_EQ(r.maxY(), 70);
    EXPECT_EQ(r.minY(), 20);
    EXPECT_EQ(r.center(), (Point{60, 45}));
    struct Case { Point p; bool inside; double distance; };
    const Case cases[] = {
        {{10, 20}, true, 0},    {{110, 70}, true, 0},   {{110, 20}, true, 0}, {{10, 70}, true, 0},
        {{60, 45}, true, 0},    {{110.001, 45}, false, 0.001}, {{60, 10}, false, 10},
        {{113, 74}, false, 5},  {{7, 16}, false, 5},    {{0, 45}, false, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.contains(c.p), c.inside) << c.p.x << "," << c.p.y;
        EXPECT_NEAR(r.distance(c.p), c.distance, 1e-9) << c.p.x << "," << c.p.y;
    }
    EXPECT_EQ((Point{3, 4}).distance(Point::zero()), 5);
    EXPECT_EQ((Point{1, 2} + Point{3, 4}), (Point{4, 6}));
}

TEST(Geometry, SizeIsEmpty) {
    struct Case { Size s; bool empty; };
    const Case cases[] = {{{0, 100}, true}, {{-1, 5}, true}, {{1, 1}, false}, {{5, 0}, true}, {{0.5, 0.5}, false}};
    for (const auto& c : cases) EXPECT_EQ(c.s.isEmpty(), c.empty) << c.s.width << "x" << c.s.height;
}

TEST(Geometry, EqualityAndHashFollowFloatingPointRules) {
    EXPECT_EQ((Point{0.0, -0.0}), (Point{-0.0, 0.0}));
    EXPECT_EQ(std::hash<Point>{}(Point{0.0, -0.0}), std::hash<Point>{}(Point{-0.0, 0.0}));
    const Rect withNaN{{NaN, 0}, {1, 1}};
    EXPECT_FALSE(withNaN == withNaN);
    EXPECT_NE((Rect{{0, 0}, {1, 1}}), (Rect{{0, 0}, {1, 1.0000001}}));
}

TEST(HostClock, NeverDecreasesAcrossThreads) {
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            double last = HostClock::now();
            for (int i = 0; i < 200000; ++i) {
                const double now = HostClock::now();
                if (now < last) bad = true;
                last = now;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad.load());
    EXPECT_DOUBLE_EQ(HostClock::secondsPerTick(), 1e-9);
    const double a = HostClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NEAR(HostClock::now() - a, 0.020, 0.015);
}

TEST(HelperDisplayMapping, FittedVideoSize) {
    struct Case { double w, h, maxW, maxH; Size expected; };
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
    };
    for (const auto& c : cases) {
        const Size s = HelperDisplayMapping::fittedVideoSize(c.w, c.h, c.maxW, c.maxH);
        EXPECT_EQ(s, c.expected) << c.w << "x" << c.h << " max " << c.maxW << "x" << c.maxH << " gave "
                                 << s.width << "x" << s.height;
    }
}

TEST(HelperDisplayMapping, DisplayPointClampsIntoTheLastPixel) {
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
    EXPECT_TRUE(std::isnan(p.x));

    for (const Size video : {Size{0, 0}, Size{0, 1080}, Size{1920, -1}, Size{NaN, 1080}}) {
        const HelperDisplayMapping empty{video, {7, 9}, {1440, 900}};
        EXPECT_EQ(empty.displayPoint(500, 500), (Point{7, 9}));
    }
}

TEST(HelperDisplayMapping, VideoPointInvertsDisplayPointWithoutClamping) {
    const HelperDisplayMapping m{{2560, 1662}, {-1512, 0}, {1512, 982}};
    for (double x : {0.0, 1.0, 640.5, 1279.0, 2559.0})
        for (double y : {0.0, 3.25, 831.0, 1661.0}) {
            const Point back = m.videoPoint(m.displayPoint(x, y));
            EXPECT_NEAR(back.x, x, 1e-9);
            EXPECT_NEAR(back.y, y, 1e-9);
        }
    EXPECT_EQ(m.videoPoint({-1512 - 10, -10}).x, -10 * 2560.0 / 1512);
    EXPECT_GT(m.videoPoint({100, 2000}).y, 1662);
    const HelperDisplayMapping noDisplay{{1920, 1080}, {0, 0}, {0, 900}};
    EXPECT_EQ(noDisplay.videoPoint({10, 10}), Point::zero());
}
