#include "platform/x11/X11Pointer.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/ColourWindow.hpp"
#include "platform/x11/testing/CuttableXProxy.hpp"
#include "platform/x11/testing/DisplayServerProcess.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <vector>
#include <cstdint>
#include <thread>

using namespace veltrik;

namespace {

// Polls the grabber until it reports damage, with a deadline far beyond any normal delay.
bool waitForDamage(X11ScreenGrabber& grabber) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (grabber.processEvents().damaged) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace

TEST(XcbConnection, OpenFailuresSayWhy) {
    struct Case { std::optional<std::string> display; X11Error::Kind kind; };
    const Case cases[] = {
        {std::string(""), X11Error::Kind::noDisplay},
        {std::string(":9876"), X11Error::Kind::connectionFailed},
        {std::string("not a display name"), X11Error::Kind::connectionFailed},
    };
    for (const auto& c : cases) {
        try {
            XcbConnection::open(c.display);
            ADD_FAILURE() << "opened " << *c.display;
        } catch (const X11Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << *c.display << ": " << e.what();
        }
    }
    unsetenv("DISPLAY");
    try {
        XcbConnection::open();
        ADD_FAILURE() << "opened without $DISPLAY";
    } catch (const X11Error& e) {
        EXPECT_EQ(e.kind(), X11Error::Kind::noDisplay);
        EXPECT_STREQ(e.what(), "No display");
    }
}

// XCB writes to its socket without MSG_NOSIGNAL: a server that has gone when the next request
// goes out must break the connection, not end the process with SIGPIPE. Programs started
// afterwards still get the usual SIGPIPE.
TEST(XcbConnection, AServerGoneUnderAWriteBreaksTheConnectionOnly) {
    XvfbServer server(64, 64);
    CuttableXProxy proxy(server.display());
    auto x = XcbConnection::open(proxy.display());
    x->sync();
    proxy.cutWritesFirst();
    for (int i = 0; i < 100 && !x->broken(); ++i) {
        xcb_no_operation(x->get());
        xcb_flush(x->get());
    }
    EXPECT_TRUE(x->broken());
    // -1: ended by the signal.
    EXPECT_EQ(server.run({"sh", "-c", "kill -PIPE $$; exit 3"}), -1);
}

// Capture, cursor and display queries each open their own connection, from their own threads.
TEST(XcbConnection, OpensFromManyThreadsAtOnce) {
    XvfbServer xvfb(320, 240);
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (auto x = XcbConnection::open(xvfb.display()); x && !x->broken()) ++opened;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(opened, 40);
}

TEST(XcbScreenGrabber, ReadsTheRootColourAndReportsChanges) {
    XvfbServer server(320, 200);
    auto grabber = openXcbScreenGrabber(server.display());
    EXPECT_EQ(grabber->width(), 320);
    EXPECT_EQ(grabber->height(), 200);
    grabber->processEvents();
    grabber->grab();
    struct Case { const char* colour; std::uint8_t r, g, b; };
    const Case cases[] = {{"#ff0000", 255, 0, 0}, {"#123456", 0x12, 0x34, 0x56}, {"#00ff80", 0, 255, 128}};
    for (const auto& c : cases) {
        ASSERT_EQ(server.run({"xsetroot", "-solid", c.colour}), 0);
        ASSERT_TRUE(waitForDamage(*grabber)) << c.colour;
        const X11Image image = grabber->grab();
        ASSERT_EQ(image.width, 320);
        ASSERT_GE(image.stride, 320 * 4);
        for (auto [x, y] : {std::pair{0, 0}, {319, 199}, {160, 100}}) {
            const std::uint8_t* p = image.data + y * image.stride + x * 4;
            EXPECT_EQ(p[0], c.b) << c.colour;
            EXPECT_EQ(p[1], c.g) << c.colour;
            EXPECT_EQ(p[2], c.r) << c.colour;
        }
    }
}

namespace {

std::uint32_t pixelAt(const X11Image& image, int x, int y) {
    const std::uint8_t* p = image.data + y * image.stride + x * 4;
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

} // namespace

// With a primary monitor smaller than the root window, only that monitor is read, and changes
// elsewhere on the root are not reported as changes of the picture.
TEST(XcbScreenGrabber, ReadsOnlyThePrimaryMonitor) {
    XvfbServer server(640, 400, 24, {"-noreset"});
    ASSERT_EQ(server.run({"xsetroot", "-solid", "#000000"}), 0);
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "*inner", "320/85x200/53+200+100", "none"}), 0);
    auto x = XcbConnection::open(server.display());
    auto grabber = openXcbScreenGrabber(server.display());
    EXPECT_EQ(grabber->width(), 320);
    EXPECT_EQ(grabber->height(), 200);
    grabber->processEvents();
    grabber->grab();

    showColourWindow(*x, 0, 0, 100, 80, 0x0000ff); // outside the monitor
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < quiet) {
        EXPECT_FALSE(grabber->processEvents().damaged) << "a change outside the monitor";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    showColourWindow(*x, 200, 100, 10, 10, 0xff0000); // the monitor's top-left corner
    ASSERT_TRUE(waitForDamage(*grabber));
    const X11Image image = grabber->grab();
    ASSERT_EQ(image.width, 320);
    ASSERT_EQ(image.height, 200);
    EXPECT_EQ(pixelAt(image, 0, 0), 0xff0000u);
    EXPECT_EQ(pixelAt(image, 9, 9), 0xff0000u);
    EXPECT_EQ(pixelAt(image, 10, 10), 0u);
    EXPECT_EQ(pixelAt(image, 319, 199), 0u);

    // The monitor moves and shrinks: the next grab reads its new place.
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "*moved", "160/42x100/26+195+95", "none"}), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool resized = false;
    while (!resized && std::chrono::steady_clock::now() < deadline) {
        resized = grabber->processEvents().resized;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(resized);
    EXPECT_EQ(grabber->width(), 160);
    const X11Image moved = grabber->grab();
    EXPECT_EQ(moved.height, 100);
    EXPECT_EQ(pixelAt(moved, 4, 4), 0u);
    EXPECT_EQ(pixelAt(moved, 5, 5), 0xff0000u);
}

// A change reads only its own rows into the kept picture; the rest stays as it was read before,
// and a grab with no reported change reads everything again.
TEST(XcbScreenGrabber, ReadsOnlyTheChangedRowsIntoTheKeptPicture) {
    XvfbServer server(320, 240);
    ASSERT_EQ(server.run({"xsetroot", "-solid", "#000000"}), 0);
    auto x = XcbConnection::open(server.display());
    auto grabber = openXcbScreenGrabber(server.display());
    grabber->processEvents();
    const X11Image first = grabber->grab();
    EXPECT_EQ(first.changedFirst, 0);
    EXPECT_EQ(first.changedEnd, 240);

    showColourWindow(*x, 40, 100, 30, 12, 0x00ff00);
    ASSERT_TRUE(waitForDamage(*grabber));
    const X11Image band = grabber->grab();
    EXPECT_LE(band.changedFirst, 100);
    EXPECT_GE(band.changedEnd, 112);
    EXPECT_LT(band.changedEnd - band.changedFirst, 240) << "the whole monitor was read";
    EXPECT_EQ(pixelAt(band, 40, 100), 0x00ff00u);
    EXPECT_EQ(pixelAt(band, 69, 111), 0x00ff00u);
    EXPECT_EQ(pixelAt(band, 70, 111), 0u);

    showColourWindow(*x, 200, 10, 20, 20, 0x0000ff);
    ASSERT_TRUE(waitForDamage(*grabber));
    const X11Image second = grabber->grab();
    EXPECT_LE(second.changedFirst, 10);
    EXPECT_GE(second.changedEnd, 30);
    EXPECT_EQ(pixelAt(second, 200, 10), 0x0000ffu);
    EXPECT_EQ(pixelAt(second, 40, 100), 0x00ff00u) << "the earlier change is kept";

    // Without a change reported, a grab reads the monitor whole.
    const X11Image again = grabber->grab();
    EXPECT_EQ(again.changedFirst, 0);
    EXPECT_EQ(again.changedEnd, 240);
    EXPECT_EQ(pixelAt(again, 219, 29), 0x0000ffu);
}

TEST(XcbScreenGrabber, ReportsTheServerGoingAway) {
    auto server = std::make_unique<XvfbServer>(64, 64);
    auto grabber = openXcbScreenGrabber(server->display());
    server->stop();
    try {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            grabber->processEvents();
            grabber->grab();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no error after the server ended";
    } catch (const X11Error& e) {
        EXPECT_EQ(e.kind(), X11Error::Kind::connectionLost) << e.what();
    }
}

TEST(XcbPointer, ReadsPositionAndCursor) {
    XvfbServer server(640, 480);
    auto pointer = openXcbPointer(server.display());
    for (auto [x, y] : {std::pair{10, 20}, {639, 479}, {320, 1}}) {
        server.movePointer(x, y);
        EXPECT_EQ(pointer->position(), (Point{double(x), double(y)}));
    }
    auto image = pointer->cursorImage();
    ASSERT_TRUE(image);
    EXPECT_GT(image->width, 0);
    EXPECT_EQ(image->argb.size(), std::size_t(image->width) * image->height);
    EXPECT_LT(image->xhot, image->width);
}

// A display server can miss the SIGTERM that arrives just before it waits for its clients again
// (seen with Xvfb: it then waits forever with none left): stopping one still ends it.
TEST(DisplayServerProcess, StopsAServerThatMissesTheFirstSignal) {
    pid_t pid = -1;
    const auto display = spawnDisplayServer(
        {"sh", "-c", "trap 'trap - TERM' TERM; echo 99 >&3; while :; do sleep 0.05; done"}, pid, 30);
    ASSERT_EQ(display, std::optional<std::string>(":99"));
    const pid_t started = pid;
    stopDisplayServer(pid);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(::kill(started, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}
