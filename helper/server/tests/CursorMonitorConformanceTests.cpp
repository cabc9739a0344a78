// The cursor monitor's reporting rules, each as a table: position conversion and change rules,
// the image's size, hot spot, layout and change rules, the sampling rhythm and the timer.
#include "helper/server/CursorMonitor.hpp"

#include "core/base/HostClock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace veltrik;

namespace {

// Runs a monitor over a fake pointer and collects what it reports. The serial queue stands in for
// the main thread, and every call on the monitor goes through it. The mutex guards the two
// vectors, which callbacks fill on the queue and tests read from their own thread.
struct Rig {
    std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("main");
    // Not owned: the monitor's factory hands the object over, and this pointer is kept so that
    // tests can move the pointer or change the cursor between firings.
    FakeX11Pointer* fake = nullptr;
    std::shared_ptr<CursorMonitor> monitor;
    std::mutex mutex;
    std::vector<Point> positions;
    std::vector<HelperCursorImage> images;

    Rig() {
        auto owned = std::make_unique<FakeX11Pointer>();
        fake = owned.get();
        // A lambda that captured the unique_ptr itself could not be copied, so a shared holder
        // carries it. The factory can give the pointer away once; a second call would return null.
        auto holder = std::make_shared<std::unique_ptr<X11Pointer>>(std::move(owned));
        monitor = CursorMonitor::create(main, [holder] { return std::move(*holder); });
        onMain([&] { listen(); });
    }
    ~Rig() {
        // Stops the timer on its own queue before the members go: the callbacks hold `this`, and
        // the vectors and mutex are destroyed before the monitor is.
        onMain([&] { monitor->stop(); });
    }
    void listen() {
        monitor->onPosition = [this](double x, double y) {
            std::lock_guard lock(mutex);
            positions.push_back({x, y});
        };
        monitor->onImage = [this](const HelperCursorImage& image) {
            std::lock_guard lock(mutex);
            images.push_back(image);
        };
    }
    template <typename F> void onMain(F work) { main->runSync(work); }
    // Starts the monitor without its timer, so the test alone drives the firings.
    void startByHand() {
        // Both calls share one queue task, so no timer firing can run between them. What start
        // resets stays in effect: the next position is reported even if unchanged, and so is the
        // next sampled image.
        onMain([&] {
            monitor->start();
            monitor->stop();
        });
    }
    void tick(int n = 1) {
        // All n firings run in one queue task, and the call returns after the last, so a test can
        // check the results straight away.
        onMain([&] {
            for (int i = 0; i < n; ++i) monitor->tick();
        });
    }
    std::size_t imageCount() {
        std::lock_guard lock(mutex);
        return images.size();
    }
    std::size_t positionCount() {
        std::lock_guard lock(mutex);
        return positions.size();
    }
};

// A cursor of one colour, opaque black by default. The colour is alpha, red, green, blue from the
// high byte down, with w * h pixels.
X11CursorImage cursorOf(int w, int h, std::uint16_t xhot, std::uint16_t yhot, std::uint32_t argb = 0xff000000) {
    X11CursorImage c;
    c.width = std::uint16_t(w);
    c.height = std::uint16_t(h);
    c.xhot = xhot;
    c.yhot = yhot;
    c.argb.assign(std::size_t(w) * h, argb);
    return c;
}

} // namespace

TEST(CursorMonitorConformance, PositionsInVideoPixels) {
    struct Case {
        const char* what;
        std::optional<HelperDisplayMapping> mapping; // none: the monitor's initial mapping
        Point pointer;
        Point expected;
    };
    // The pointer has the origin taken off and is then scaled by video size over display size:
    // (600 - 100) * 500 / 1000 = 250 and (300 - 50) * 250 / 500 = 125. Points outside the display
    // are not clamped, so 0 gives -50. A display width or height of zero or less makes both
    // coordinates 0, even when the other one is usable.
    const Case cases[] = {
        {"initial mapping is the identity", std::nullopt, {3, 4}, {3, 4}},
        {"scaled display", HelperDisplayMapping{{1280, 800}, {0, 0}, {1440, 900}}, {720, 450}, {640, 400}},
        {"display with an origin", HelperDisplayMapping{{500, 250}, {100, 50}, {1000, 500}}, {600, 300}, {250, 125}},
        {"left of the display", HelperDisplayMapping{{500, 250}, {100, 50}, {1000, 500}}, {0, 0}, {-50, -25}},
        {"no display size", HelperDisplayMapping{{1280, 800}, {0, 0}, {0, 0}}, {720, 450}, {0, 0}},
        {"zero display width", HelperDisplayMapping{{1280, 800}, {0, 0}, {0, 900}}, {720, 450}, {0, 0}},
        {"zero display height", HelperDisplayMapping{{1280, 800}, {0, 0}, {1440, 0}}, {720, 450}, {0, 0}},
        {"negative display size", HelperDisplayMapping{{1280, 800}, {0, 0}, {-1440, 900}}, {720, 450}, {0, 0}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.fake->pointer = c.pointer;
        rig.onMain([&] { EXPECT_EQ(rig.monitor->mapping, (HelperDisplayMapping{{1, 1}, {0, 0}, {1, 1}})) << "initial"; });
        if (c.mapping) rig.onMain([&] { rig.monitor->mapping = *c.mapping; });
        rig.startByHand();
        // Six firings with a still pointer must leave exactly one report, so this checks for
        // repeats as well as for the value.
        rig.tick(6);
        std::lock_guard lock(rig.mutex);
        EXPECT_EQ(rig.positions, std::vector<Point>{c.expected}) << c.what;
    }
}

// Reported whenever a component differs, however little; a still pointer once per start.
TEST(CursorMonitorConformance, PositionChangeRules) {
    Rig rig;
    rig.fake->pointer = Point{10, 10};
    rig.startByHand();
    rig.tick(3);
    rig.fake->pointer = Point{10, 10.25};
    rig.tick();
    // A step of one ten-millionth must count as a move; a comparison with a tolerance would lose
    // this report.
    rig.fake->pointer = Point{10.0000001, 10.25};
    rig.tick(2);
    rig.startByHand(); // afresh, though unchanged
    rig.tick(2);
    rig.startByHand();
    rig.startByHand(); // twice in a row: still one report
    rig.tick();
    std::lock_guard lock(rig.mutex);
    // One report for each group of firings: the first position, the two moves, then one after each
    // of the two restarts that firings follow.
    EXPECT_EQ(rig.positions, (std::vector<Point>{{10, 10}, {10, 10.25}, {10.0000001, 10.25}, {10.0000001, 10.25},
                                                 {10.0000001, 10.25}}));
}

TEST(CursorMonitorConformance, ImageSizeHotSpotAndLimits) {
    struct Case { int w, h; std::uint16_t xhot, yhot; bool sent; int hotX, hotY; };
    // Sizes and hot spots are doubled, then the hot spot is clamped inside the doubled image: in
    // 16 x 16, a hot spot of 20, 30 becomes 40, 60 and ends at 31, 31. A side of 257 doubles to
    // 514, over the limit of 512, and the image is dropped, not shrunk.
    const Case cases[] = {
        {16, 16, 0, 0, true, 0, 0},       {16, 16, 5, 7, true, 10, 14},
        {16, 16, 15, 15, true, 30, 30},   {16, 16, 20, 30, true, 31, 31}, // clamped to w - 1, h - 1
        {24, 8, 1000, 1000, true, 47, 15}, {256, 256, 255, 0, true, 510, 0}, // 512 x 512 is the largest
        {256, 257, 0, 0, false, 0, 0},     {257, 256, 0, 0, false, 0, 0},   {300, 10, 0, 0, false, 0, 0},
        {1, 1, 0, 0, true, 0, 0},          {1, 512, 0, 3, false, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " hot " + std::to_string(c.xhot) +
                                 "," + std::to_string(c.yhot);
        Rig rig;
        rig.fake->pointer = Point{0, 0};
        rig.fake->cursor = cursorOf(c.w, c.h, c.xhot, c.yhot);
        rig.startByHand();
        // Six firings take three samples, so an accepted image must be sent once and a refused one
        // must stay refused.
        rig.tick(6);
        std::lock_guard lock(rig.mutex);
        if (!c.sent) {
            EXPECT_TRUE(rig.images.empty()) << what;
            continue;
        }
        ASSERT_EQ(rig.images.size(), 1u) << what;
        const auto& image = rig.images[0];
        EXPECT_EQ(image.width, 2 * c.w) << what;
        EXPECT_EQ(image.height, 2 * c.h) << what;
        EXPECT_EQ(image.hotX, c.hotX) << what;
        EXPECT_EQ(image.hotY, c.hotY) << what;
        EXPECT_EQ(image.scale, 2.0f) << what;
        // Four bytes for each pixel of the doubled image: 16 x 16 gives 32 * 32 * 4 = 4096.
        EXPECT_EQ(image.rgba.size(), std::size_t(4 * c.w * c.h * 4)) << what;
    }
}

// Rows from the top, red-green-blue-alpha, colour premultiplied: a cursor whose top half is opaque
// red and bottom half half-transparent green (premultiplied in X too).
TEST(CursorMonitorConformance, ImageLayout) {
    Rig rig;
    rig.fake->pointer = Point{0, 0};
    X11CursorImage cursor = cursorOf(8, 8, 0, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) cursor.argb[std::size_t(y * 8 + x)] = y < 4 ? 0xffff0000 : 0x80008000;
    rig.fake->cursor = cursor;
    rig.startByHand();
    rig.tick(2);
    std::lock_guard lock(rig.mutex);
    ASSERT_EQ(rig.images.size(), 1u);
    const auto& image = rig.images[0];
    ASSERT_EQ(image.rgba.size(), 16u * 16u * 4u);
    auto pixel = [&](int x, int y) {
        const std::uint8_t* p = &image.rgba[std::size_t(y * 16 + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    for (int x : {0, 7, 15}) {
        // Doubling turns the four red rows into rows 0 to 7 and the green ones into 8 to 15. Green
        // must stay at 128 with alpha 128; multiplying by alpha a second time would give about 64.
        EXPECT_EQ(pixel(x, 0), (std::vector<int>{255, 0, 0, 255})) << x;
        EXPECT_EQ(pixel(x, 5), (std::vector<int>{255, 0, 0, 255})) << x;
        EXPECT_EQ(pixel(x, 10), (std::vector<int>{0, 128, 0, 128})) << x;
        EXPECT_EQ(pixel(x, 15), (std::vector<int>{0, 128, 0, 128})) << x;
    }
}

// Every second firing samples the image, counting firings since creation (not since start); a
// sample reports only new bytes, and remembers them even without a receiver.
TEST(CursorMonitorConformance, ImageRhythmAndChangeRules) {
    // `images` is the running total after the step, not the number sent during it.
    struct Step { const char* what; int ticks; bool restart; std::uint32_t colour; bool listening; std::size_t images; };
    // The steps cover firings 1 to 16. The restart before firing 10 shows whose count matters: had
    // start reset it, that firing would be the first, an odd one, and nothing would be sent. The
    // change sampled at firing 12 has no receiver, so firing 14 sees known bytes and stays silent
    // until the restart lets firing 16 send them.
    const Step steps[] = {
        {"first firing samples nothing", 1, false, 0xff000000, true, 0},
        {"second samples and reports", 1, false, 0xff000000, true, 1},
        {"unchanged bytes are not sent", 4, false, 0xff000000, true, 1},
        {"a change is sent at the next even firing", 1, false, 0xff0000ff, true, 1},
        {"...which is this one", 1, false, 0xff0000ff, true, 2},
        {"odd firing", 1, false, 0xff0000ff, true, 2},
        {"a start, then an even firing re-sends at once", 1, true, 0xff0000ff, true, 3},
        {"a change sampled with no receiver", 2, false, 0xffff0000, false, 3},
        {"is remembered: not sent later", 2, false, 0xffff0000, true, 3},
        {"until the next start", 2, true, 0xffff0000, true, 4},
    };
    Rig rig;
    rig.fake->pointer = Point{0, 0};
    rig.startByHand();
    std::int64_t firings = 0;
    for (const auto& s : steps) {
        rig.fake->cursor = cursorOf(4, 4, 0, 0, s.colour);
        if (s.restart) rig.startByHand();
        if (!s.listening) rig.onMain([&] { rig.monitor->onImage = nullptr; });
        rig.tick(s.ticks);
        if (!s.listening) rig.listen();
        firings += s.ticks;
        EXPECT_EQ(rig.imageCount(), s.images) << s.what;
    }
    // The count runs on across restarts, and startByHand adds nothing to it.
    rig.onMain([&] { EXPECT_EQ(rig.monitor->ticks(), firings); });
}

// Firing at 60 a second at most, with one timer whatever the number of starts, and none after stop.
TEST(CursorMonitorConformance, OneTimerAtSixtyASecond) {
    Rig rig;
    rig.fake->pointer = Point{0, 0};
    auto ticks = [&] {
        std::int64_t t = 0;
        rig.onMain([&] { t = rig.monitor->ticks(); });
        return t;
    };
    // The three starts run in one task, ahead of any firing, which is also why the still pointer
    // is reported just once at the end.
    rig.onMain([&] {
        rig.monitor->start();
        rig.monitor->start();
        rig.monitor->start();
    });
    const double begin = HostClock::now();
    const std::int64_t first = ticks();
    while (ticks() < first + 60 && HostClock::now() - begin < 60) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::int64_t counted = ticks() - first;
    const double elapsed = HostClock::now() - begin;
    EXPECT_GE(counted, 60);
    // Sixty firings from one timer take about a second. Three timers would need a third of that,
    // where the bound is about 20 + 3, so 60 would fail. The 3 allows for firings at the edges of
    // the measured span.
    EXPECT_LE(double(counted), elapsed * 60 + 3) << "more firings than one timer at 60 a second gives";
    rig.onMain([&] { rig.monitor->stop(); });
    const std::int64_t stopped = ticks();
    // About six firing intervals, long enough for a timer still running to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ticks(), stopped) << "fired after stop";
    EXPECT_EQ(rig.positionCount(), 1u);
}
