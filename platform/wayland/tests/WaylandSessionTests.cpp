#include "platform/wayland/MutterRemoteDesktopSession.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace veltrik {
namespace {

TEST(MutterDesktopTest, StartsWithBothKindsOfTestWindow) {
    SKIP_WITHOUT_DESKTOP();
    MutterDesktop desktop;
    EXPECT_FALSE(desktop.waylandDisplay().empty());
    EXPECT_EQ(desktop.x11Display().front(), ':');
    auto native = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = 0x3366CC, .maximize = true});
    EXPECT_EQ(native.last("ready"), "1920 1080");
    auto x = desktop.openWindow(
        {.toolkit = TestWindow::Toolkit::gtk3, .rgb = 0xCC9933, .left = 300, .top = 200, .width = 400, .height = 300});
    EXPECT_EQ(x.last("ready"), "400 300");
}

// The windows log what reaches them: pointer motion through the session's stream, in each
// window's own coordinates.
TEST(MutterDesktopTest, WindowsLogThePointerThatReachesThem) {
    SKIP_WITHOUT_DESKTOP();
    MutterDesktop desktop;
    auto native = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = 0x3366CC, .maximize = true});
    auto x = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk3, .rgb = 0xCC9933, .left = 300, .top = 200,
                                 .width = 400, .height = 300, .above = true});
    auto session = MutterRemoteDesktopSession::open({.busAddress = desktop.busAddress()});
    // Moved again until it arrives: the first event of a new session can be lost (the input side's
    // business); what is checked here is what the windows log.
    const auto moveUntilLogged = [&](TestWindow& window, double px, double py, const std::string& logged) {
        return MutterDesktop::waitFor([&] {
            session->call("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", session->streamPath().c_str(), px, py));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return window.last("motion") == logged;
        });
    };
    EXPECT_TRUE(moveUntilLogged(native, 100, 120, "100 120")) << native.last("motion");
    EXPECT_TRUE(moveUntilLogged(x, 450, 260, "150 60")) << x.last("motion");
}

TEST(MutterRemoteDesktopSessionTest, RecordsThePrimaryMonitor) {
    SKIP_WITHOUT_DESKTOP();
    MutterDesktop desktop;
    auto session = MutterRemoteDesktopSession::open({.busAddress = desktop.busAddress()});
    EXPECT_NE(session->pipeWireNode(), 0u);
    EXPECT_EQ(session->streamPath().rfind("/org/gnome/Mutter/ScreenCast/Stream/", 0), 0u) << session->streamPath();
    EXPECT_EQ(session->width(), 1920);
    EXPECT_EQ(session->height(), 1080);
    EXPECT_NO_THROW(session->call("NotifyPointerMotionAbsolute",
                                  g_variant_new("(sdd)", session->streamPath().c_str(), 10.0, 10.0)));
    session->stop();
    EXPECT_THROW(session->call("NotifyPointerMotionRelative", g_variant_new("(dd)", 1.0, 1.0)), WaylandSessionError);
}

TEST(MutterRemoteDesktopSessionTest, SaysWhatIsMissing) {
    SKIP_WITHOUT_DESKTOP();
    struct Case {
        const char* name;
        MutterDesktopOptions desktop;
        WaylandSessionError::Kind kind;
    };
    for (const Case& c : {Case{"a bus without mutter", {.mutter = false}, WaylandSessionError::Kind::noService},
                          Case{"mutter without PipeWire", {.pipewire = false}, WaylandSessionError::Kind::noStream}}) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop(c.desktop);
        try {
            MutterRemoteDesktopSession::open({.busAddress = desktop.busAddress(), .streamTimeout = 3});
            ADD_FAILURE() << "a session opened";
        } catch (const WaylandSessionError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
}

TEST(MutterRemoteDesktopSessionTest, TellsWhenMutterGoes) {
    SKIP_WITHOUT_DESKTOP();
    auto desktop = std::make_unique<MutterDesktop>();
    auto session = MutterRemoteDesktopSession::open({.busAddress = desktop->busAddress()});
    std::atomic<bool> told{false};
    session->setClosedHandler([&] { told = true; });
    desktop.reset();
    EXPECT_TRUE(MutterDesktop::waitFor([&] { return told.load(); }));
    EXPECT_TRUE(session->closed());
}

} // namespace
} // namespace veltrik

namespace veltrik {
namespace {

// A session that fails at once (no mutter on the bus, as on every other desktop, where each capture
// tries mutter first) ends its thread every time, however soon after it started.
TEST(MutterRemoteDesktopSessionTest, AFailedOpenEndsItsThread) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop({.mutter = false});
    for (int i = 0; i < 3000; ++i)
        EXPECT_THROW(MutterRemoteDesktopSession::open({.busAddress = desktop.busAddress()}), WaylandSessionError);
}

} // namespace
} // namespace veltrik
