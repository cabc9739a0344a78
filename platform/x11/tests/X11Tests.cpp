#include "platform/x11/X11Pointer.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
