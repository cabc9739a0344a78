#include "platform/wayland/MutterRemoteDesktopSession.hpp"
#include "platform/wayland/PipeWireScreenGrabber.hpp"
#include "platform/wayland/PortalScreenGrabber.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace veltrik {
namespace {

std::uint32_t rgbAt(const ScreenImage& image, int x, int y) {
    std::uint32_t bgrx;
    std::memcpy(&bgrx, image.data + std::size_t(y) * std::size_t(image.stride) + std::size_t(x) * 4, 4);
    return bgrx & 0xFFFFFF;
}

// Grabs until `ready` holds for the picture or `seconds` pass; the last picture.
ScreenImage grabUntil(ScreenGrabber& grabber, const std::function<bool(const ScreenImage&)>& ready, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    ScreenImage image = grabber.grab();
    while (!ready(image) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{grabber.fileDescriptor(), POLLIN, 0};
        ::poll(&p, 1, 50);
        grabber.processEvents();
        image = grabber.grab();
    }
    return image;
}

struct Probe {
    const char* what;
    int x, y;
    std::uint32_t rgb;
};

constexpr std::uint32_t nativeColour = 0x3366CC, xColour = 0xCC9933;

class PipeWireScreenGrabberTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        desktop = std::make_unique<MutterDesktop>();
        desktop->exportToProcess();
        desktop->openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = nativeColour, .maximize = true});
        desktop->openWindow({.toolkit = TestWindow::Toolkit::gtk3, .rgb = xColour, .left = 300, .top = 200,
                             .width = 400, .height = 300, .above = true, .title = "x window"});
    }

    // Both windows where they were put, in the picture.
    static bool showsBothWindows(const ScreenImage& image) {
        return image.width == 1920 && rgbAt(image, 100, 100) == nativeColour && rgbAt(image, 500, 350) == xColour;
    }

    // The grabber through mutter's own screen cast (GNOME), or through the desktop portal (the
    // other desktops; here the stand-in portal in front of the same mutter).
    enum class Backend { mutter, portal };
    static const char* name(Backend b) { return b == Backend::mutter ? "mutter" : "portal"; }
    std::unique_ptr<ScreenGrabber> open(Backend backend) {
        if (backend == Backend::mutter) return openPipeWireScreenGrabber();
        if (!portal) portal = std::make_unique<PortalStandIn>(*desktop);
        return openPortalScreenGrabber(
            [bus = desktop->busAddress()] { return std::shared_ptr<PortalSession>(PortalSession::open({}, bus)); });
    }

    std::unique_ptr<MutterDesktop> desktop;
    std::unique_ptr<PortalStandIn> portal;
};

TEST_F(PipeWireScreenGrabberTest, SeesNativeAndXWindowsWhereTheyAre) {
    for (Backend backend : {Backend::mutter, Backend::portal}) {
        SCOPED_TRACE(name(backend));
        auto grabber = open(backend);
        EXPECT_EQ(grabber->width(), 1920);
        EXPECT_EQ(grabber->height(), 1080);
        const ScreenImage image = grabUntil(*grabber, showsBothWindows);
        ASSERT_EQ(image.height, 1080);
        ASSERT_GE(image.stride, 1920 * 4);
        for (const Probe& p : {Probe{"native, top left", 2, 2, nativeColour}, Probe{"native, bottom right", 1917, 1077, nativeColour},
                               Probe{"native, beside the X window (past its shadow)", 250, 350, nativeColour},
                               Probe{"X, top left corner", 301, 201, xColour}, Probe{"X, bottom right corner", 698, 498, xColour},
                               Probe{"native, below the X window (past its shadow)", 500, 560, nativeColour}}) {
            SCOPED_TRACE(p.what);
            EXPECT_EQ(rgbAt(image, p.x, p.y), p.rgb);
        }
    }
}

TEST_F(PipeWireScreenGrabberTest, StillScreenSendsNothingAndKeepsItsPicture) {
    auto grabber = openPipeWireScreenGrabber();
    grabUntil(*grabber, showsBothWindows);
    // Let the last paints settle, then nothing may arrive for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    grabber->processEvents();
    grabber->grab();
    int changes = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{grabber->fileDescriptor(), POLLIN, 0};
        ::poll(&p, 1, 50);
        changes += grabber->processEvents().damaged;
    }
    EXPECT_EQ(changes, 0);
    const ScreenImage kept = grabber->grab();
    EXPECT_EQ(kept.changedFirst, kept.changedEnd) << "nothing changed";
    EXPECT_TRUE(showsBothWindows(kept));
}

TEST_F(PipeWireScreenGrabberTest, EndsWhenTheCompositorGoes) {
    auto grabber = openPipeWireScreenGrabber();
    desktop.reset();
    // Told through the descriptor, as the capturer waits for it.
    const auto untilItThrows = [&] {
        for (int woken = 0; woken < 50; ++woken) {
            pollfd p{grabber->fileDescriptor(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1) return; // never readable: no throw
            grabber->processEvents();
        }
    };
    EXPECT_THROW(untilItThrows(), WaylandSessionError);
}

// The portal that handed out the stream going away ends it too.
TEST_F(PipeWireScreenGrabberTest, EndsWhenThePortalGoes) {
    auto grabber = open(Backend::portal);
    grabUntil(*grabber, showsBothWindows);
    portal->stop();
    EXPECT_THROW(
        {
            for (int i = 0; i < 200; ++i) {
                grabber->processEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        },
        WaylandSessionError);
}

// Another primary monitor of another size: the grab after the change shows it, as on X.
TEST(PipeWireScreenGrabberResizeTest, FollowsANewPrimaryMonitor) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop({.monitors = {"1920x1080", "1280x720"}});
    desktop.exportToProcess();
    // On the second monitor, 80 px from its left edge.
    desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk3, .rgb = xColour, .left = 2000, .top = 100, .width = 300,
                        .height = 300});
    auto grabber = openPipeWireScreenGrabber();
    ASSERT_EQ(grabber->width(), 1920);
    grabber->grab();
    const std::string apply =
        "serial=$(gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
        "-m org.gnome.Mutter.DisplayConfig.GetCurrentState | sed 's/^(uint32 \\([0-9]*\\),.*/\\1/') && "
        "gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
        "-m org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig $serial 1 "
        "\"[(0,0,1.0,0,false,[('Meta-0','1920x1080@60.000',@a{sv} {})]),"
        "(1920,0,1.0,0,true,[('Meta-1','1280x720@60.000',@a{sv} {})])]\" '@a{sv} {}'";
    ASSERT_EQ(desktop.run({"sh", "-c", apply}), 0) << desktop.childLog("children.log");
    // Told through the descriptor, as the capturer waits for it: the screen itself is still.
    bool resized = false;
    for (int woken = 0; !resized && woken < 20; ++woken) {
        pollfd p{grabber->fileDescriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the descriptor never became readable";
        resized = grabber->processEvents().resized;
    }
    ASSERT_TRUE(resized);
    const ScreenImage image = grabber->grab();
    EXPECT_EQ(image.width, 1280);
    EXPECT_EQ(image.height, 720);
    EXPECT_EQ(grabber->width(), 1280);
    EXPECT_EQ(rgbAt(grabUntil(*grabber, [](const ScreenImage& i) { return rgbAt(i, 180, 200) == xColour; }), 180, 200),
              xColour);
}


// ApplyMonitorsConfig of mutter's two virtual monitors (1920x1080 Meta-0, 1280x720 Meta-1) as a
// shell command: the logical monitors' text, with "$serial" read first.
std::string applyMonitors(const std::string& logicalMonitors) {
    const std::string call = "gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
                             "-m org.gnome.Mutter.DisplayConfig.";
    return "serial=$(" + call + "GetCurrentState | sed 's/^(uint32 \\([0-9]*\\),.*/\\1/') && " + call +
           "ApplyMonitorsConfig $serial 1 \"[" + logicalMonitors + "]\" '@a{sv} {}'";
}

// Each way mutter ends a screen cast ends the grab, told through the descriptor as the capturer
// waits for it, with the kind that says whether the user stopped it.
TEST(PipeWireScreenGrabberEndTest, EndsWithTheCompositorsCastSayingWhoEndedIt) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    using Kind = WaylandSessionError::Kind;
    struct Case {
        const char* name;
        std::function<void(MutterDesktop&, MutterRemoteDesktopSession&)> end;
        Kind kind;
        bool fractionalScaling = false;
        bool shell = false; // gnome-shell with its top bar
    };
    const auto apply = [](std::string monitors) {
        return [monitors](MutterDesktop& d, MutterRemoteDesktopSession&) {
            ASSERT_EQ(d.run({"sh", "-c", applyMonitors(monitors)}), 0) << d.childLog("children.log");
        };
    };
    const Case cases[] = {
        {"the primary monitor moved", apply("(0,0,1.0,0,false,[('Meta-1','1280x720@60.000',@a{sv} {})]),"
                                            "(1280,0,1.0,0,true,[('Meta-0','1920x1080@60.000',@a{sv} {})])"),
         Kind::closed},
        {"a quarter turn", apply("(0,0,1.0,1,true,[('Meta-0','1920x1080@60.000',@a{sv} {})]),"
                                 "(1080,0,1.0,0,false,[('Meta-1','1280x720@60.000',@a{sv} {})])"),
         Kind::closed},
        // With fractional scaling on, as GNOME's settings offer it.
        {"a new scale", apply("(0,0,1.5,0,true,[('Meta-0','1920x1080@60.000',@a{sv} {})]),"
                              "(1280,0,1.0,0,false,[('Meta-1','1280x720@60.000',@a{sv} {})])"),
         Kind::closed, true},
        {"PipeWire restarted", [](MutterDesktop& d, MutterRemoteDesktopSession&) { d.restartPipeWire(); }, Kind::closed},
        // Its links go with it: the stream pauses and no picture would come again.
        {"WirePlumber stopped", [](MutterDesktop& d, MutterRemoteDesktopSession&) { d.stopWirePlumber(); }, Kind::closed},
        // What GNOME's "stop sharing" in the top bar does to the session.
        {"stopped by the user", [](MutterDesktop&, MutterRemoteDesktopSession& s) { s.call("Stop", nullptr); },
         Kind::stopped},
        {"GNOME's stop button", [](MutterDesktop& d, MutterRemoteDesktopSession&) { d.pressStopSharing(); },
         Kind::stopped, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shell && !MutterDesktop::shellUnavailableReason().empty()) {
            ADD_FAILURE() << MutterDesktop::shellUnavailableReason();
            continue;
        }
        MutterDesktop desktop({.shell = c.shell, .fractionalScaling = c.fractionalScaling,
                               .monitors = {"1920x1080", "1280x720"}});
        desktop.exportToProcess();
        desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = nativeColour, .maximize = true});
        auto session = MutterRemoteDesktopSession::open({});
        PipeWireGrabberOptions options;
        options.openCast = [session] { return mutterScreenCast(session); };
        auto grabber = openPipeWireScreenGrabber(options);
        grabber->grab();
        c.end(desktop, *session);
        if (::testing::Test::HasFatalFailure()) continue;
        std::optional<Kind> ended;
        std::string said;
        for (int woken = 0; !ended && woken < 50; ++woken) {
            pollfd p{grabber->fileDescriptor(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1) break;
            try {
                grabber->processEvents();
            } catch (const WaylandSessionError& e) {
                ended = e.kind();
                said = e.what();
            }
        }
        ASSERT_TRUE(ended) << "the grab went on";
        EXPECT_EQ(int(*ended), int(c.kind)) << said;
    }
}

} // namespace
} // namespace veltrik
