/*
 * Checks what a CursorMonitor reports, mostly over a fake pointer and finally against a real X
 * server. With the fake, a test sets the pointer and cursor, does a start and stop on the main
 * queue, fires ticks by hand, then compares the collected reports with exact lists. The timer test
 * and the X server test leave the monitor's own timer running and wait instead. Callbacks fill the
 * report lists on the main queue while the test thread reads them, so both sides take the same
 * mutex. An image needs an even firing, which is why tests expecting one fire at least two ticks.
 */
#include "helper/server/CursorMonitor.hpp"
#include "core/base/HostClock.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace veltrik;

namespace {

// What a monitor reported, filled on its main executor.
struct Reports {
    // Guards both vectors: the callbacks append on the main queue while the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Point> positions;
    std::vector<HelperCursorImage> images;

    // The handlers capture this object's address, so it has to outlive the last firing. Wiring
    // again simply replaces both handlers, which is how a test restores an image receiver it had
    // removed.
    void wire(CursorMonitor& m) {
        m.onPosition = [this](double x, double y) {
            std::lock_guard lock(mutex);
            positions.push_back({x, y});
            changed.notify_all();
        };
        m.onImage = [this](const HelperCursorImage& image) {
            std::lock_guard lock(mutex);
            images.push_back(image);
            changed.notify_all();
        };
    }
    // The condition runs with the mutex held, so it may read the vectors directly but must not
    // lock the mutex itself. Returns false if it still does not hold after 30 seconds.
    template <typename F> bool waitUntil(F condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), condition);
    }
};

HelperDisplayMapping mappingOf(Size video, Point origin, Size display) { return {video, origin, display}; }

// Sizes and hot spot are in cursor pixels, before the monitor's doubling. Each pixel is one word
// with alpha in the top byte, then red, green and blue.
X11CursorImage solidCursor(int w, int h, std::uint16_t xhot, std::uint16_t yhot, std::uint32_t argb = 0xff204080) {
    X11CursorImage c;
    c.width = std::uint16_t(w);
    c.height = std::uint16_t(h);
    c.xhot = xhot;
    c.yhot = yhot;
    c.argb.assign(std::size_t(w) * h, argb);
    return c;
}

// A monitor over a fake pointer, driven tick by tick on its main queue.
struct FakeRig {
    std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("main");
    // A non-owning view of the pointer object given away through the factory; tests change its
    // fields between ticks to play the mouse.
    FakeX11Pointer* fake = nullptr;
    std::shared_ptr<CursorMonitor> monitor;
    Reports reports;

    FakeRig() {
        auto owned = std::make_unique<FakeX11Pointer>();
        fake = owned.get();
        // A lambda that captured the unique_ptr itself could not be copied; sharing a holder makes
        // it copyable. The factory hands the pointer out once, and a second call would return
        // null.
        auto holder = std::make_shared<std::unique_ptr<X11Pointer>>(std::move(owned));
        monitor = CursorMonitor::create(main, [holder] { return std::move(*holder); });
        reports.wire(*monitor);
    }
    // Members go in reverse order, so reports is destroyed before the monitor whose callbacks
    // point into it. Stopping here, on the main queue, ends the firings first.
    ~FakeRig() {
        main->runSync([this] { monitor->stop(); });
    }
    void ticks(int n) {
        // The batch runs as one block and runSync returns when it is done, so the test thread can
        // change the fake between batches without overlapping a tick.
        main->runSync([&] {
            for (int i = 0; i < n; ++i) monitor->tick();
        });
    }
    // Starts the monitor without its timer, so the test alone drives the firings.
    void startByHand() {
        main->runSync([&] {
            // The start makes the next tick report afresh, and the stop does not undo that. Both
            // sit in one block on a serial queue, so no other work on it comes between them.
            monitor->start();
            monitor->stop();
        });
    }
    // Takes the reports mutex itself, so a caller must not already hold it.
    std::size_t imageCount() {
        std::lock_guard lock(reports.mutex);
        return reports.images.size();
    }
};

} // namespace

// On each axis the result is (pointer - origin) * video / display. For x = 600 with origin 100,
// video 500 and display 1000 that is 500 * 500 / 1000 = 250. Nothing is clamped: x = 0 gives -50.
// A zero or negative display side turns both coordinates into 0, even when the other side is
// usable.
TEST(CursorMonitor, ConvertsPositionsThroughTheMapping) {
    struct Case { std::optional<HelperDisplayMapping> mapping; Point pointer; Point expected; };
    const Case cases[] = {
        {mappingOf({1280, 800}, {0, 0}, {1440, 900}), {720, 450}, {640, 400}},
        {mappingOf({1920, 1080}, {1920, 0}, {1920, 1080}), {2020, 10}, {100, 10}}, // a second monitor
        {mappingOf({1280, 800}, {0, 0}, {0, 0}), {720, 450}, {0, 0}},             // no display size
        {std::nullopt, {3, 4}, {3, 4}},                                            // the initial mapping is the identity
        {mappingOf({500, 250}, {100, 50}, {1000, 500}), {600, 300}, {250, 125}},
        {mappingOf({500, 250}, {100, 50}, {1000, 500}), {0, 0}, {-50, -25}},       // left of the display
        {mappingOf({1280, 800}, {0, 0}, {0, 900}), {720, 450}, {0, 0}},
        {mappingOf({1280, 800}, {0, 0}, {1440, 0}), {720, 450}, {0, 0}},
        {mappingOf({1280, 800}, {0, 0}, {-1440, 900}), {720, 450}, {0, 0}},
    };
    for (const auto& c : cases) {
        // A new rig for each case, so the initial mapping can be checked and no earlier report is
        // mixed in.
        FakeRig rig;
        rig.fake->pointer = c.pointer;
        rig.main->runSync([&] {
            EXPECT_EQ(rig.monitor->mapping, mappingOf({1, 1}, {0, 0}, {1, 1})) << "initial";
            if (c.mapping) rig.monitor->mapping = *c.mapping;
            rig.monitor->start();
            rig.monitor->stop(); // the test drives the ticks itself
        });
        rig.ticks(10);
        std::lock_guard lock(rig.reports.mutex);
        // Ten ticks over a still pointer give one report, not ten.
        ASSERT_EQ(rig.reports.positions.size(), 1u);
        EXPECT_EQ(rig.reports.positions[0], c.expected);
    }
}

// Images are twice the cursor's size, and the hot spot doubles with them, then is held to the last
// pixel: 20 becomes 40, cut to 31 in a 32-pixel image. Either side above 512 after doubling
// suppresses the image, so a cursor 1 wide and 512 high is dropped for its height of 1024.
TEST(CursorMonitor, ImageSizesHotSpotsAndLimits) {
    struct Case { X11CursorImage cursor; bool sent; int w, h, hotX, hotY; };
    const Case cases[] = {
        {solidCursor(16, 16, 3, 5), true, 32, 32, 6, 10},
        {solidCursor(16, 16, 20, 30), true, 32, 32, 31, 31},  // hot spot clamped into the image
        {solidCursor(256, 256, 0, 0), true, 512, 512, 0, 0},  // the largest image sent
        {solidCursor(257, 16, 0, 0), false, 0, 0, 0, 0},      // 514 pixels wide: never sent
        {solidCursor(300, 10, 0, 0), false, 0, 0, 0, 0},
        {solidCursor(1, 1, 0, 0), true, 2, 2, 0, 0},
        {solidCursor(16, 16, 0, 0), true, 32, 32, 0, 0},
        {solidCursor(16, 16, 5, 7), true, 32, 32, 10, 14},
        {solidCursor(16, 16, 15, 15), true, 32, 32, 30, 30},
        {solidCursor(24, 8, 1000, 1000), true, 48, 16, 47, 15},
        {solidCursor(256, 256, 255, 0), true, 512, 512, 510, 0},
        {solidCursor(256, 257, 0, 0), false, 0, 0, 0, 0},
        {solidCursor(1, 512, 0, 3), false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        FakeRig rig;
        rig.fake->pointer = Point{1, 1};
        rig.fake->cursor = c.cursor;
        rig.main->runSync([&] { rig.monitor->start(); rig.monitor->stop(); });
        // Eight ticks sample the image four times, at firings 2, 4, 6 and 8, so a repeat of
        // unchanged bytes would show up as a second report.
        rig.ticks(8);
        std::lock_guard lock(rig.reports.mutex);
        if (!c.sent) {
            EXPECT_TRUE(rig.reports.images.empty()) << c.cursor.width;
            continue;
        }
        ASSERT_EQ(rig.reports.images.size(), 1u) << c.cursor.width << " sent again though unchanged";
        const auto& image = rig.reports.images[0];
        EXPECT_EQ(image.width, c.w);
        EXPECT_EQ(image.height, c.h);
        EXPECT_EQ(image.hotX, c.hotX);
        EXPECT_EQ(image.hotY, c.hotY);
        EXPECT_EQ(image.scale, 2.0f);
        ASSERT_EQ(image.rgba.size(), std::size_t(c.w) * c.h * 4);
        // 0xff204080 is R 0x20, G 0x40, B 0x80, opaque, everywhere, edges included.
        for (std::size_t i : {std::size_t(0), image.rgba.size() / 2, image.rgba.size() - 4}) {
            EXPECT_EQ(image.rgba[i], 0x20);
            EXPECT_EQ(image.rgba[i + 1], 0x40);
            EXPECT_EQ(image.rgba[i + 2], 0x80);
            EXPECT_EQ(image.rgba[i + 3], 0xff);
        }
    }
}

TEST(CursorMonitor, SamplesTheImageEverySecondTickAndReportsChangesAndRestarts) {
    FakeRig rig;
    rig.fake->pointer = Point{5, 5};
    rig.fake->cursor = solidCursor(8, 8, 1, 1);
    rig.main->runSync([&] { rig.monitor->start(); rig.monitor->stop(); });
    rig.ticks(1); // the first firing after creation samples no image
    {
        std::lock_guard lock(rig.reports.mutex);
        EXPECT_EQ(rig.reports.positions.size(), 1u);
        EXPECT_TRUE(rig.reports.images.empty());
    }
    rig.ticks(1);
    rig.fake->cursor = solidCursor(8, 8, 1, 1, 0x80800000); // half-transparent red, premultiplied
    // Firings 3 and 4: the new colour is picked up at the fourth and becomes the second image.
    rig.ticks(2);
    rig.fake->pointer = Point{6, 5};
    rig.ticks(2);
    // A start reports both afresh even though nothing changed.
    rig.main->runSync([&] { rig.monitor->start(); rig.monitor->stop(); });
    // Firings 7 and 8: the position is repeated at the seventh, the image at the eighth.
    rig.ticks(2);
    std::lock_guard lock(rig.reports.mutex);
    ASSERT_EQ(rig.reports.images.size(), 3u);
    // The cursor's colour is already premultiplied and must pass through unchanged; multiplying by
    // alpha once more would turn 0x80 into about 0x40.
    EXPECT_EQ(rig.reports.images[1].rgba[0], 0x80);
    EXPECT_EQ(rig.reports.images[1].rgba[3], 0x80);
    EXPECT_EQ(rig.reports.images[2], rig.reports.images[1]);
    EXPECT_EQ(rig.reports.positions, (std::vector<Point>{{5, 5}, {6, 5}, {6, 5}}));
    // 1 + 1 + 2 + 2 + 2 firings: the restart did not set the count back.
    EXPECT_EQ(rig.monitor->ticks(), 8);
}

// Reported whenever a component differs, however little; a still pointer once per start.
TEST(CursorMonitor, ReportsEveryPositionChangeAndOnceAfterEachStart) {
    FakeRig rig;
    rig.fake->pointer = Point{10, 10};
    rig.startByHand();
    rig.ticks(3);
    rig.fake->pointer = Point{10, 10.25};
    rig.ticks(1);
    // A step of 0.0000001 is still a different double, but it would vanish under a tolerance or a
    // conversion to float.
    rig.fake->pointer = Point{10.0000001, 10.25};
    rig.ticks(2);
    rig.startByHand(); // afresh, though unchanged
    rig.ticks(2);
    rig.startByHand();
    // A start reports nothing by itself; it only makes the next tick do so, which is why two
    // starts before one tick add a single entry.
    rig.startByHand(); // twice in a row: still one report
    rig.ticks(1);
    std::lock_guard lock(rig.reports.mutex);
    EXPECT_EQ(rig.reports.positions, (std::vector<Point>{{10, 10}, {10, 10.25}, {10.0000001, 10.25}, {10.0000001, 10.25},
                                                         {10.0000001, 10.25}}));
}

// Rows from the top, red-green-blue-alpha, colour premultiplied: a cursor whose top half is opaque
// red and bottom half half-transparent green (premultiplied in X too).
TEST(CursorMonitor, ImageRowsFromTheTopPremultiplied) {
    FakeRig rig;
    rig.fake->pointer = Point{0, 0};
    X11CursorImage cursor = solidCursor(8, 8, 0, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) cursor.argb[std::size_t(y * 8 + x)] = y < 4 ? 0xffff0000 : 0x80008000;
    rig.fake->cursor = cursor;
    rig.startByHand();
    rig.ticks(2);
    std::lock_guard lock(rig.reports.mutex);
    ASSERT_EQ(rig.reports.images.size(), 1u);
    const auto& image = rig.reports.images[0];
    ASSERT_EQ(image.rgba.size(), 16u * 16u * 4u);
    auto pixel = [&](int x, int y) {
        const std::uint8_t* p = &image.rgba[std::size_t(y * 16 + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    for (int x : {0, 7, 15}) {
        EXPECT_EQ(pixel(x, 0), (std::vector<int>{255, 0, 0, 255})) << x;
        EXPECT_EQ(pixel(x, 5), (std::vector<int>{255, 0, 0, 255})) << x;
        EXPECT_EQ(pixel(x, 10), (std::vector<int>{0, 128, 0, 128})) << x;
        EXPECT_EQ(pixel(x, 15), (std::vector<int>{0, 128, 0, 128})) << x;
    }
}

// Every second firing samples the image, counting firings since creation (not since start); a
// sample reports only new bytes, and remembers them even without a receiver.
TEST(CursorMonitor, ImageRhythmStepByStep) {
    // The colour is set before the step's ticks, and images is the running total after them, not
    // the number sent in that step. The steps end at firings 1, 2, 6, 7, 8, 9, 10, 12, 14 and 16,
    // so their order and tick counts depend on each other: adding an odd number of ticks shifts
    // the sampling of all later steps.
    struct Step { const char* what; int ticks; bool restart; std::uint32_t colour; bool listening; std::size_t images; };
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
    FakeRig rig;
    rig.fake->pointer = Point{0, 0};
    rig.startByHand();
    std::int64_t firings = 0;
    for (const auto& s : steps) {
        rig.fake->cursor = solidCursor(4, 4, 0, 0, s.colour);
        if (s.restart) rig.startByHand();
        // Handlers are swapped on the main queue, where the ticks that call them run.
        if (!s.listening) rig.main->runSync([&] { rig.monitor->onImage = nullptr; });
        rig.ticks(s.ticks);
        if (!s.listening) rig.main->runSync([&] { rig.reports.wire(*rig.monitor); });
        firings += s.ticks;
        EXPECT_EQ(rig.imageCount(), s.images) << s.what;
    }
    // The total of 16 spans several starts, confirming that none of them resets the count.
    rig.main->runSync([&] { EXPECT_EQ(rig.monitor->ticks(), firings); });
}

// Firing at 60 a second at most, with one timer whatever the number of starts, and none after stop.
TEST(CursorMonitor, OneTimerAtSixtyASecond) {
    FakeRig rig;
    rig.fake->pointer = Point{0, 0};
    // Reads the count on the main queue, since the running timer advances it there.
    auto ticks = [&] {
        std::int64_t t = 0;
        rig.main->runSync([&] { t = rig.monitor->ticks(); });
        return t;
    };
    // If each start added a timer, three would give about 180 firings a second and break the upper
    // bound below.
    rig.main->runSync([&] {
        rig.monitor->start();
        rig.monitor->start();
        rig.monitor->start();
    });
    // The clock is read before the first count here and after the last one below, so the measured
    // time is never shorter than the span counted. A slow test thread can therefore only loosen
    // the upper bound. After one second it allows 60 + 3 firings.
    const double begin = HostClock::now();
    const std::int64_t first = ticks();
    while (ticks() < first + 60 && HostClock::now() - begin < 60) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::int64_t counted = ticks() - first;
    const double elapsed = HostClock::now() - begin;
    // The wait above gives up after 60 seconds, so a loaded machine has far longer than the ideal
    // one second to reach 60 firings.
    EXPECT_GE(counted, 60);
    EXPECT_LE(double(counted), elapsed * 60 + 3) << "more firings than one timer at 60 a second gives";
    rig.main->runSync([&] { rig.monitor->stop(); });
    const std::int64_t stopped = ticks();
    // About six timer periods, enough for a timer still running to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ticks(), stopped) << "fired after stop";
    std::lock_guard lock(rig.reports.mutex);
    // All three starts came before the first firing, so the still pointer is reported once.
    EXPECT_EQ(rig.reports.positions.size(), 1u);
}

TEST(CursorMonitor, SurvivesALostDisplayAndANoneAtAll) {
    FakeRig rig;
    rig.fake->lost = true;
    rig.main->runSync([&] { rig.monitor->start(); rig.monitor->stop(); });
    // Four ticks cover two image samples as well as the position reads; with the pointer lost,
    // none of them may report anything.
    rig.ticks(4);
    std::lock_guard lock(rig.reports.mutex);
    EXPECT_TRUE(rig.reports.positions.empty());
    EXPECT_TRUE(rig.reports.images.empty());
}

// Against a real X server: the pointer moved with XTest, and a cursor of known shape and colours.
TEST(CursorMonitor, ReportsTheRealPointerAndCursor) {
    XvfbServer server(1440, 900);
    // A window over the whole screen whose cursor is red on the left, blue on the right, hot (3, 5).
    auto x = XcbConnection::open(server.display());
    xcb_connection_t* c = x->get();
    xcb_pixmap_t source = xcb_generate_id(c), mask = xcb_generate_id(c);
    // X builds a core cursor from two one-bit pixmaps: the source picks foreground or background
    // colour for each pixel, the mask decides which pixels are drawn.
    xcb_create_pixmap(c, 1, source, x->root(), 16, 16);
    xcb_create_pixmap(c, 1, mask, x->root(), 16, 16);
    xcb_gcontext_t gc = xcb_generate_id(c);
    std::uint32_t one = 1, zero = 0;
    // New pixmaps have undefined contents, so the source is first filled with 0. The context was
    // made for a one-bit drawable and therefore also serves the mask.
    xcb_create_gc(c, gc, source, XCB_GC_FOREGROUND, &zero);
    const xcb_rectangle_t all{0, 0, 16, 16}, left{0, 0, 8, 16};
    xcb_poly_fill_rectangle(c, source, gc, 1, &all);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &one);
    // Set bits take the foreground, so the left eight columns become red and the rest stay
    // background blue.
    xcb_poly_fill_rectangle(c, source, gc, 1, &left);
    xcb_poly_fill_rectangle(c, mask, gc, 1, &all);
    xcb_cursor_t cursor = xcb_generate_id(c);
    // Colours are 16 bits per channel: foreground red first, then background blue, then the hot
    // spot.
    xcb_create_cursor(c, cursor, source, mask, 0xffff, 0, 0, 0, 0, 0xffff, 3, 5);
    xcb_window_t window = xcb_generate_id(c);
    // X reads the values in the order of their mask bits, with override-redirect before cursor;
    // swapping them would set the wrong attributes.
    const std::uint32_t values[] = {1, cursor};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 1440, 900, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_CURSOR, values);
    x->check(xcb_map_window_checked(c, window), "MapWindow");
    server.movePointer(720, 450);

    // The monitor below is created without a display name or pointer factory, so the environment
    // has to name the test server beforehand.
    setenv("DISPLAY", server.display().c_str(), 1);
    auto main = std::make_shared<SerialQueue>("main");
    auto monitor = CursorMonitor::create(main);
    Reports reports;
    main->runSync([&] {
        // Handlers and mapping are in place before the start, so the first firing already reports
        // a converted position: 720 * 1280 / 1440 = 640.
        reports.wire(*monitor);
        monitor->mapping = {{1280, 800}, {0, 0}, {1440, 900}};
        monitor->start();
    });
    // The image comes a firing later than the position at the earliest, so both are awaited.
    ASSERT_TRUE(reports.waitUntil([&] { return !reports.positions.empty() && !reports.images.empty(); }));
    // Held still for a good number of ticks: nothing more.
    const auto startTicks = [&] { std::int64_t t = 0; main->runSync([&] { t = monitor->ticks(); }); return t; };
    // The reports mutex is not held while counting ticks: a callback waiting for it would block
    // the main queue, and runSync would never return.
    const auto seen = startTicks();
    while (startTicks() < seen + 30) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard lock(reports.mutex);
        EXPECT_EQ(reports.positions, (std::vector<Point>{{640, 400}}));
        ASSERT_EQ(reports.images.size(), 1u);
        const auto& image = reports.images[0];
        EXPECT_EQ(image.width, 32);
        EXPECT_EQ(image.height, 32);
        EXPECT_EQ(image.hotX, 6);
        EXPECT_EQ(image.hotY, 10);
        EXPECT_EQ(image.scale, 2.0f);
        ASSERT_EQ(image.rgba.size(), 32u * 32u * 4u);
        auto pixel = [&](int px, int py) {
            const std::uint8_t* p = &image.rgba[std::size_t(py * 32 + px) * 4];
            return std::vector<int>{p[0], p[1], p[2], p[3]};
        };
        // Doubling puts the colour seam at column 16. Column 4 comes from cursor column 2, in the
        // red half, and column 27 from column 13, in the blue half.
        EXPECT_EQ(pixel(4, 4), (std::vector<int>{255, 0, 0, 255}));
        EXPECT_EQ(pixel(27, 30), (std::vector<int>{0, 0, 255, 255}));
    }
    server.movePointer(0, 899);
    ASSERT_TRUE(reports.waitUntil([&] { return reports.positions.size() >= 2; }));
    {
        std::lock_guard lock(reports.mutex);
        // The position keeps its fraction, about 799.11, instead of being rounded to a whole
        // pixel.
        EXPECT_EQ(reports.positions.back(), (Point{0, 899.0 * 800 / 900}));
    }
    // Stops the timer before reports, which the callbacks write into, goes out of scope.
    main->runSync([&] { monitor->stop(); });
}
