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


// GNOME's own "stop screen sharing" button in gnome-shell's top bar closes the helper's sessions
// (screen and input) with the monitor as it was: the user's stop. mutter's close for a moved monitor
// is not.
TEST(MutterRemoteDesktopSessionTest, TellsTheUsersStopFromALayoutChange) {
    SKIP_WITHOUT_DESKTOP();
    if (auto why = MutterDesktop::shellUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    const std::string call = "gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
                             "-m org.gnome.Mutter.DisplayConfig.";
    // The primary monitor right of the other.
    const std::string moveRight = "serial=$(" + call + "GetCurrentState | sed 's/^(uint32 \\([0-9]*\\),.*/\\1/') && " +
                                  call + "ApplyMonitorsConfig $serial 1 \"[(0,0,1.0,0,false,[('Meta-1','1280x720@60.000',@a{sv} {})]),"
                                         "(1280,0,1.0,0,true,[('Meta-0','1920x1080@60.000',@a{sv} {})])]\" '@a{sv} {}'";
    struct Case {
        const char* name;
        bool shell;
        bool byUser;
    };
    for (const Case& c : {Case{"gnome-shell's stop button", true, true}, Case{"the monitor moved", false, false}}) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop({.shell = c.shell, .monitors = {"1920x1080", "1280x720"}});
        desktop.exportToProcess();
        auto screen = MutterRemoteDesktopSession::open({});
        auto input = MutterRemoteDesktopSession::open({});
        if (c.shell) {
            // The button shows once the shell has seen the sessions.
            ASSERT_TRUE(MutterDesktop::waitFor([&] {
                desktop.pressStopSharing();
                return screen->closed();
            }, 10));
        } else {
            ASSERT_EQ(desktop.run({"sh", "-c", moveRight}), 0) << desktop.childLog("children.log");
        }
        ASSERT_TRUE(MutterDesktop::waitFor([&] { return screen->closed(); })) << "the cast went on";
        EXPECT_EQ(screen->closedWithMonitorUnchanged(), c.byUser);
        if (c.shell) {
            EXPECT_TRUE(MutterDesktop::waitFor([&] { return input->closed(); })) << "the stop ends every session";
        }
    }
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
