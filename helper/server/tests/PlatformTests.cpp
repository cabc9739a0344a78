// The helper's own services against a real X server: the display description, the capture
// check, and a stream of the real screen that survives the display going away.
#include "core/transport/ServiceAdvertiser.hpp"
#include "helper/server/DisplayDescription.hpp"
#include "helper/server/ScreenCapturer.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "helper/server/tests/SessionHarness.hpp"
#include "helper/base/UserDefaults.hpp"
#include "helper/server/DesktopPortal.hpp"
#include "platform/desktop/DesktopSession.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// Points $DISPLAY at a display for one test and puts it back.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::string& display) {
        if (const char* old = std::getenv("DISPLAY")) old_ = old;
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayVariable() {
        if (old_) ::setenv("DISPLAY", old_->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }

private:
    std::optional<std::string> old_;
};

// A controller that says hello and asks for key frames as a real one does.
TestController::Options watchingController(std::uint16_t port, const HelperIdentity& identity) {
    TestController::Options o;
    o.port = port;
    o.key = identity.key;
    o.hello = TestController::defaultHello();
    o.requestKeyframes = true;
    return o;
}

class RecordingAdvertiser final : public ServiceAdvertiser {
public:
    std::unique_ptr<Registration> advertise(const BonjourService& service, std::uint16_t port) override {
        advertised.change([&](auto& list) { list.emplace_back(service, port); });
        return std::make_unique<Registration>();
    }
    Guarded<std::vector<std::pair<BonjourService, std::uint16_t>>> advertised;
};

} // namespace

TEST(ScreenAccess, DescribesTheXScreenAndChecksThatItCanBeCaptured) {
    XvfbServer x(800, 600);
    const auto display = describeMainDisplay(x.display());
    ASSERT_TRUE(display);
    EXPECT_EQ(display->origin, (Point{0, 0}));
    EXPECT_EQ(display->pixels, (Size{800, 600}));
    EXPECT_EQ(display->points, display->pixels);
    EXPECT_TRUE(screenCapturePreflight(x.display()));
    // A display that is not there; not the stopped one, whose number a parallel test may take.
    const std::string absent = ":64999";
    EXPECT_FALSE(describeMainDisplay(absent));
    EXPECT_FALSE(screenCapturePreflight(absent));
    EXPECT_FALSE(screenCapturePreflight(std::string()));
}

// A primary monitor smaller than the root window: the display is that monitor, the capture reads it
// alone, and the mapping between video and root coordinates follows it.
TEST(ScreenAccess, AMonitorSmallerThanTheRootIsTheDisplay) {
    XvfbServer x(640, 400, 24, {"-noreset"});
    ASSERT_EQ(x.run({"xsetroot", "-solid", "#0000ff"}), 0);
    ASSERT_EQ(x.run({"xrandr", "--setmonitor", "*inner", "320/85x200/53+200+100", "none"}), 0);
    // The monitor shows white; the rest of the root stays blue.
    auto connection = XcbConnection::open(x.display());
    xcb_connection_t* c = connection->get();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {connection->screen()->white_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection->root(), 200, 100, 320, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection->screen()->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    connection->check(xcb_map_window_checked(c, window), "MapWindow");

    const auto display = describeMainDisplay(x.display());
    ASSERT_TRUE(display);
    EXPECT_EQ(*display, (DisplayDescription{{200, 100}, {320, 200}, {320, 200}}));
    const HelperDisplayMapping mapping{
        HelperDisplayMapping::fittedVideoSize(display->pixels.width, display->pixels.height, 160, 0), display->origin,
        display->points};
    EXPECT_EQ(mapping.videoSize, (Size{160, 100}));
    EXPECT_EQ(mapping.displayPoint(0, 0), (Point{200, 100}));
    EXPECT_EQ(mapping.displayPoint(80, 50), (Point{360, 200}));
    EXPECT_EQ(mapping.videoPoint({360, 200}), (Point{80, 50}));

    ScreenCapturer capturer(x.display());
    std::promise<PixelBufferRef> first;
    std::atomic<bool> taken{false};
    capturer.setOnFrame([&](const PixelBufferRef& frame, double) {
        if (!taken.exchange(true)) first.set_value(frame);
    });
    std::promise<std::exception_ptr> started;
    capturer.start({320, 200}, 30, [&](std::exception_ptr e) { started.set_value(std::move(e)); });
    auto result = started.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_FALSE(result.get());
    auto picture = first.get_future();
    ASSERT_EQ(picture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto frame = picture.get();
    capturer.setOnFrame({});
    capturer.stop();
    ASSERT_EQ(frame->width(), 320);
    ASSERT_EQ(frame->height(), 200);
    // White (luma 235 in BT.601 limited range) to every edge: no blue of the root around it.
    for (auto [px, py] : {std::pair{0, 0}, {319, 0}, {0, 199}, {319, 199}, {160, 100}})
        EXPECT_NEAR(frame->plane(0)[py * frame->stride(0) + px], 235, 3) << px << "," << py;
}

TEST(HelperServer, OnlyTheSessionListenerIsAdvertised) {
    auto advertiser = std::make_shared<RecordingAdvertiser>();
    ServiceAdvertiser::setShared(advertiser);
    {
        Harness h;
        h.encoders = Harness::Encoders::fake;
        h.start(true, true);
        ASSERT_NE(h.server->relayTargetPort(), 0);
        const auto advertised = advertiser->advertised.copy();
        ASSERT_EQ(advertised.size(), 1u);
        EXPECT_EQ(advertised[0].first, (BonjourService{"Test Mac", "_veltrik._tcp"}));
        EXPECT_EQ(advertised[0].second, h.port);
    }
    ServiceAdvertiser::setShared(nullptr);
}

TEST(HelperServer, ConsoleLinesTellWhatHappens) {
    ConsoleCapture console;
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.options.logInput = true;
    h.start();
    auto c = h.controller(TestController::defaultHello(6, {HelperVideoCodec::hevc, HelperVideoCodec::h264}, 1280, 800));
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.videos.empty(); }));
    c->send(HelperMessage{HelperMessage::Input{HelperInputEvent{HelperInputEvent::MouseMove{1, 2.5}}}});
    c->send(HelperMessage{HelperMessage::WindowCommand{HelperWindowCommand{HelperWindowCommand::MissionControl{}}}});
    c->send(HelperMessage{HelperMessage::Bye{"done"}});
    ASSERT_TRUE(h.waitMade([](const auto& m) { return m.statuses.back().capture == "none"; }));
    const auto text = console.text();
    EXPECT_NE(text.find("] Connection from 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(" (local)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] BigUI pending restore cancelled (new session)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] Hello from Test iPad codecs [hevc, h264] max 1280x800\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] Capture started: synthetic 640x360\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] input mouseMove(x: 1, y: 2.5)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] window missionControl\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] Session closed \n"), std::string::npos) << text;
}

TEST(PlatformServices, StreamTheRealScreenAndFallBackWhenTheDisplayGoesAway) {
    XvfbServer x(640, 480);
    DisplayVariable variable(x.display());
    auto main = std::make_shared<SerialQueue>("test.main");
    auto services = StreamingServices::platform(main);
    std::mutex lock;
    std::vector<double> retries;
    services.schedule = [&](SerialQueue& queue, double seconds, SessionDelay what, std::function<void()> work) {
        if (what == SessionDelay::captureRetry) {
            std::lock_guard hold(lock);
            retries.push_back(seconds);
            seconds *= 0.01;
        }
        return queue.postAfter(seconds, std::move(work));
    };
    HelperIdentity identity{"PLATFORM-TEST", HelperPairing::makeKey()};
    auto server = HelperServer::make(identity, HelperOptions{}, "Test Mac", services);
    Guarded<std::vector<bool>> results;
    server->onCaptureResult = [&](bool ok) { results.change([&](auto& r) { r.push_back(ok); }); };
    const auto port = server->start(0, false);

    TestController c(watchingController(port, identity));
    c.connect();
    ASSERT_TRUE(c.waitFor([](const auto& s) { return s.decoded >= 1; }));
    auto s = c.state();
    EXPECT_EQ(s.hellos.front().capture, "screen");
    EXPECT_EQ(s.hellos.front().videoWidth, 640u);
    EXPECT_EQ(s.hellos.front().videoHeight, 480u);
    EXPECT_EQ(s.lastPicture->width(), 640);
    ASSERT_TRUE(results.waitFor([](const auto& r) { return r.size() == 1; }));
    EXPECT_TRUE(results.copy()[0]);

    // The X server goes away: the session goes on with the test pattern of the same size.
    x.stop();
    ASSERT_TRUE(c.waitFor([](const auto& s) { return s.hellos.size() >= 2; }));
    s = c.state();
    EXPECT_EQ(s.hellos[1].capture, "synthetic");
    EXPECT_EQ(s.hellos[1].videoWidth, 640u);
    const auto before = s.decoded;
    EXPECT_TRUE(c.waitFor([&](const auto& s) { return s.decoded >= before + 5; }));
    ASSERT_TRUE(results.waitFor([](const auto& r) { return r.size() == 2; }));
    EXPECT_FALSE(results.copy()[1]);
    // Without a display the retries find no capture and wait again, at the same delay.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard hold(lock);
        return retries.size() >= 3;
    }));
    {
        std::lock_guard hold(lock);
        EXPECT_EQ(retries[0], 5.0);
        EXPECT_EQ(retries[2], 5.0);
    }
    server->stop();
    server->queue()->runSync([] {});
    main->runSync([] {});
}

namespace {

// A shell command that makes `connector` the primary monitor of mutter's two virtual ones, the
// 1920x1080 one left, the 1280x720 one right of it.
std::string makePrimary(const std::string& connector) {
    const std::string call = "gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
                             "-m org.gnome.Mutter.DisplayConfig.";
    const auto primary = [&](const char* name) { return connector == name ? "true" : "false"; };
    return "serial=$(" + call + "GetCurrentState | sed 's/^(uint32 \\([0-9]*\\),.*/\\1/') && " + call +
           "ApplyMonitorsConfig $serial 1 \"[(0,0,1.0,0," + primary("Meta-0") +
           ",[('Meta-0','1920x1080@60.000',@a{sv} {})]),(1920,0,1.0,0," + primary("Meta-1") +
           ",[('Meta-1','1280x720@60.000',@a{sv} {})])]\" '@a{sv} {}'";
}

// BT.601 limited-range luma of an 0xRRGGBB colour, as the stream carries it.
double luma(std::uint32_t rgb) {
    return 16 + 219.0 * (0.299 * (rgb >> 16) + 0.587 * ((rgb >> 8) & 255) + 0.114 * (rgb & 255)) / 255;
}

} // namespace

// A GNOME Wayland session: the real server streams the screen, native and X windows alike, to the
// project's own controller, and ffmpeg decodes the same stream to the same colours. Where the
// session has no screen cast, the controller gets the test pattern.
TEST(PlatformServices, StreamTheWaylandScreenToTheControllerAndFfmpeg) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    constexpr std::uint32_t native = 0x3366CC, x = 0xCC9933;
    struct Case {
        const char* name;
        MutterDesktopOptions desktop;
        const char* capture;
        bool portalOnly = false; // the helper's bus has no mutter, only the desktop portal
    };
    for (const Case& c : {Case{"mutter with PipeWire", {.monitors = {"1920x1080", "1280x720"}}, "screen"},
                          Case{"a bus without mutter", {.mutter = false}, "synthetic"},
                          Case{"only the desktop portal", {}, "screen", true}}) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop(c.desktop);
        desktop.exportToProcess();
        if (c.desktop.mutter) {
            desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = native, .maximize = true});
            desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk3, .rgb = x, .left = 300, .top = 200, .above = true});
        }
        // The portal in front of this mutter, on a bus of its own; its grant kept in settings of the test's.
        std::optional<PortalStandIn> portal;
        const auto defaults = std::make_shared<UserDefaults>(desktop.runtimeDir() / "defaults.json");
        if (c.portalOnly) {
            // A portal whose remote desktop persists (version 2), so a token keeps the grant.
            portal.emplace(desktop, std::vector<std::string>{"--remote-desktop-version", "2"}, true);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", portal->busAddress().c_str(), 1);
        }
        auto main = std::make_shared<SerialQueue>("test.main");
        auto services = StreamingServices::platform(main);
        if (c.portalOnly) setDesktopPortal(makeDesktopPortal(defaults));
        HelperIdentity identity{"PLATFORM-TEST", HelperPairing::makeKey()};
        auto server = HelperServer::make(identity, HelperOptions{}, "Test Mac", services);
        const auto port = server->start(0, false);

        auto o = watchingController(port, identity);
        o.keepAnnexB = true;
        TestController controller(o);
        controller.connect();
        ASSERT_TRUE(controller.waitFor([](const auto& s) { return s.decoded >= 1; }));
        auto s = controller.state();
        EXPECT_EQ(s.hellos.front().capture, c.capture);
        if (!c.desktop.mutter) {
            server->stop();
            server->queue()->runSync([] {});
            main->runSync([] {});
            continue;
        }
        EXPECT_EQ(s.hellos.front().videoWidth, 1920u);
        EXPECT_EQ(s.hellos.front().videoHeight, 1080u);
        // Both windows in the controller's picture: the maximized native one and the X one on it.
        const auto lumaAt = [](const PixelBufferRef& p, int px, int py) { return double(p->plane(0)[py * p->stride(0) + px]); };
        EXPECT_TRUE(controller.waitFor([&](const auto& s) {
            return s.lastPicture && std::abs(lumaAt(s.lastPicture, 100, 100) - luma(native)) < 4 &&
                   std::abs(lumaAt(s.lastPicture, 500, 350) - luma(x)) < 4;
        }, 20));
        // The screen is still now; a key frame asked for still comes, with the kept picture.
        const auto before = controller.state().videos.size();
        controller.send(HelperMessage{HelperMessage::RequestKeyframe{}});
        ASSERT_TRUE(controller.waitFor([&](const auto& s) {
            for (std::size_t i = before; i < s.videos.size(); ++i)
                if (s.videos[i].isKeyframe) return true;
            return false;
        }, 20));
        s = controller.state();

        if (c.portalOnly) {
            EXPECT_EQ(portal->count("ask"), 1);
            // The helper starts again (a new server, a new portal of the same settings) and the
            // desktop is not asked again; the token is kept private, the used one replaced.
            const auto token = defaults->string(portalRestoreTokenKey);
            ASSERT_TRUE(token && !token->empty());
            EXPECT_EQ(std::filesystem::status(defaults->path()).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            server->stop();
            server->queue()->runSync([] {});
            main->runSync([] {});
            setDesktopPortal(makeDesktopPortal(std::make_shared<UserDefaults>(defaults->path())));
            auto again = HelperServer::make(identity, HelperOptions{}, "Test Mac", services);
            TestController next(watchingController(again->start(0, false), identity));
            next.connect();
            ASSERT_TRUE(next.waitFor([](const auto& s) { return s.decoded >= 1; }));
            EXPECT_EQ(next.state().hellos.front().capture, "screen");
            EXPECT_EQ(portal->count("ask"), 1);
            EXPECT_EQ(portal->count("restored"), 1);
            EXPECT_NE(defaults->string(portalRestoreTokenKey), token);
            again->stop();
            again->queue()->runSync([] {});
            main->runSync([] {});
            setDesktopPortal(nullptr);
            continue;
        }

        // Another primary monitor of another size: a new hello and pictures of its size, as on X.
        ASSERT_EQ(desktop.run({"sh", "-c", makePrimary("Meta-1")}), 0) << desktop.childLog("children.log");
        EXPECT_TRUE(controller.waitFor([](const auto& s) {
            return s.hellos.size() >= 2 && s.hellos.back().videoWidth == 1280 && s.lastPicture &&
                   s.lastPicture->width() == 1280 && s.lastPicture->height() == 720;
        }, 20)) << controller.state().hellos.size();
        EXPECT_EQ(controller.state().hellos.back().capture, "screen");
        EXPECT_EQ(controller.state().hellos.back().videoHeight, 720u);
        server->stop();
        server->queue()->runSync([] {});
        main->runSync([] {});

        const auto file = desktop.runtimeDir() / "stream.h264";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(s.annexB.data()), std::streamsize(s.annexB.size()));
        const std::string command = "ffmpeg -nostdin -v error -f h264 -i '" + file.string() +
                                    "' -vf select='eq(pict_type\\,I)' -vsync 0 -f rawvideo -pix_fmt bgr0 - 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_TRUE(pipe);
        std::string out;
        char chunk[65536];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
        ASSERT_EQ(::pclose(pipe), 0) << out.substr(0, 500);
        constexpr std::size_t frame = 1920 * 1080 * 4;
        ASSERT_GE(out.size(), frame);
        ASSERT_EQ(out.size() % frame, 0u) << out.substr(0, 500);
        // The last key frame, decoded by ffmpeg.
        const auto* last = reinterpret_cast<const std::uint8_t*>(out.data() + out.size() - frame);
        for (auto [px, py, rgb] : {std::tuple{100, 100, native}, {500, 350, x}, {1800, 1000, native}}) {
            const std::uint8_t* p = last + (std::size_t(py) * 1920 + std::size_t(px)) * 4;
            EXPECT_NEAR(p[2], int(rgb >> 16), 6) << px << "," << py;
            EXPECT_NEAR(p[1], int((rgb >> 8) & 255), 6) << px << "," << py;
            EXPECT_NEAR(p[0], int(rgb & 255), 6) << px << "," << py;
        }
    }
}

// Each way a GNOME Wayland screen cast ends reaches the session's capture recovery: the controller
// gets the test pattern's hello and a permissionState, the owner a failed capture, and a retry
// brings a new stream of the monitor as it is now. The user's stop holds instead: no retry
// shares again, taps no longer land, until the user asks to share again.
TEST(PlatformServices, AnEndedWaylandScreenCastComesBackAsItIsNowAndTheUsersStopHolds) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    const std::string call = "gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
                             "-m org.gnome.Mutter.DisplayConfig.";
    const auto apply = [&](const std::string& monitors) {
        return "serial=$(" + call + "GetCurrentState | sed 's/^(uint32 \\([0-9]*\\),.*/\\1/') && " + call +
               "ApplyMonitorsConfig $serial 1 \"[" + monitors + "]\" '@a{sv} {}'";
    };
    using Sessions = std::vector<std::weak_ptr<MutterRemoteDesktopSession>>;
    struct Case {
        const char* name;
        std::function<void(MutterDesktop&, Sessions&)> end;
        bool fractionalScaling = false;
        bool byUser = false;
        // The new stream's hello.
        std::function<bool(const HelperServerHello&)> shows = [](const HelperServerHello&) { return true; };
        bool withoutWirePlumber = false; // the retries fail, saying why, until it is back
        bool shell = false;              // gnome-shell on the mutter
    };
    const auto applying = [&](std::string monitors) {
        return [&apply, monitors](MutterDesktop& d, Sessions&) {
            ASSERT_EQ(d.run({"sh", "-c", apply(monitors)}), 0) << d.childLog("children.log");
        };
    };
    const Case cases[] = {
        {"the primary monitor moved",
         applying("(0,0,1.0,0,false,[('Meta-1','1280x720@60.000',@a{sv} {})]),"
                  "(1280,0,1.0,0,true,[('Meta-0','1920x1080@60.000',@a{sv} {})])")},
        {"a quarter turn", applying("(0,0,1.0,1,true,[('Meta-0','1920x1080@60.000',@a{sv} {})]),"
                                    "(1080,0,1.0,0,false,[('Meta-1','1280x720@60.000',@a{sv} {})])"),
         false, false, [](const HelperServerHello& h) { return h.videoHeight > h.videoWidth; }},
        {"a new scale", applying("(0,0,1.5,0,true,[('Meta-0','1920x1080@60.000',@a{sv} {})]),"
                                 "(1280,0,1.0,0,false,[('Meta-1','1280x720@60.000',@a{sv} {})])"),
         true},
        {"PipeWire restarted", [](MutterDesktop& d, Sessions&) { d.restartPipeWire(); }},
        // The stream loses its link; new streams get none until WirePlumber is back.
        {"WirePlumber stopped", [](MutterDesktop& d, Sessions&) { d.stopWirePlumber(); }, false, false,
         [](const HelperServerHello&) { return true; }, true},
        // As gnome-shell's top-bar button does on mutter: every session of the helper's is stopped.
        {"stopped by the user",
         [](MutterDesktop&, Sessions& sessions) {
             for (const auto& weak : sessions)
                 if (auto session = weak.lock(); session && !session->closed()) {
                     try {
                         session->call("Stop", nullptr);
                     } catch (const WaylandSessionError&) {
                     }
                 }
         },
         false, true},
        // The button itself. Taps do not reach the window under the headless shell here, so they
        // are left to the row above.
        {"GNOME's stop button", [](MutterDesktop& d, Sessions&) { d.pressStopSharing(); }, false, true,
         [](const HelperServerHello&) { return true; }, false, true},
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
        auto window = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = 0x3366CC, .maximize = true});
        std::mutex lock;
        Sessions sessions;
        MutterRemoteDesktopSession::watchOpened([&](const std::shared_ptr<MutterRemoteDesktopSession>& s) {
            std::lock_guard hold(lock);
            sessions.push_back(s);
        });
        auto main = std::make_shared<SerialQueue>("test.main");
        auto services = StreamingServices::platform(main);
        std::atomic<int> retries{0};
        services.schedule = [&](SerialQueue& queue, double seconds, SessionDelay what, std::function<void()> work) {
            if (what == SessionDelay::captureRetry) {
                ++retries;
                seconds *= 0.1;
            }
            return queue.postAfter(seconds, std::move(work));
        };
        HelperIdentity identity{"PLATFORM-TEST", HelperPairing::makeKey()};
        auto server = HelperServer::make(identity, HelperOptions{}, "Test Mac", services);
        server->setPermissions(HelperPermissionState::allGranted());
        Guarded<std::vector<bool>> results;
        server->onCaptureResult = [&](bool ok) { results.change([&](auto& r) { r.push_back(ok); }); };
        TestController controller(watchingController(server->start(0, false), identity));
        controller.connect();
        ASSERT_TRUE(controller.waitFor([](const auto& s) { return s.decoded >= 1; }, 20));
        ASSERT_EQ(controller.state().hellos.front().capture, "screen");
        const auto permissionsBefore = controller.state().permissions.size();

        const auto presses = [&] {
            int n = 0;
            for (const auto& line : window.log()) n += line.rfind("press ", 0) == 0;
            return n;
        };
        // Whether a tap reached the window.
        const auto tapped = [&](double x, double y) {
            const int before = presses();
            using B = HelperMouseButton;
            for (const HelperInputEvent& e : std::initializer_list<HelperInputEvent>{
                     {HelperInputEvent::MouseMove{x, y}}, {HelperInputEvent::MouseButton{B::left, true, x, y}},
                     {HelperInputEvent::MouseButton{B::left, false, x, y}}})
                controller.send(HelperMessage{HelperMessage::Input{e}});
            return MutterDesktop::waitFor([&] { return presses() > before; }, 3);
        };
        const bool taps = c.byUser && !c.shell;
        if (taps) {
            EXPECT_TRUE(tapped(300, 400)) << "before the stop";
        }
        {
            std::lock_guard hold(lock);
            c.end(desktop, sessions);
        }
        EXPECT_TRUE(controller.waitFor([](const auto& s) { return s.hellos.size() >= 2; }, 20)) << "the picture froze";
        auto s = controller.state();
        ASSERT_GE(s.hellos.size(), 2u);
        EXPECT_EQ(s.hellos[1].capture, "synthetic");
        // Sent right after the hello.
        EXPECT_TRUE(controller.waitFor([&](const auto& s) { return s.permissions.size() > permissionsBefore; }, 5));
        EXPECT_TRUE(results.waitFor([](const auto& r) { return r.size() >= 2 && !r[1]; }));

        if (c.withoutWirePlumber) {
            EXPECT_TRUE(MutterDesktop::waitFor([&] { return retries.load() >= 3; }, 30));
            EXPECT_EQ(controller.state().hellos.back().capture, "synthetic");
            const auto problem = screenProblem();
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find("WirePlumber"), std::string::npos) << *problem;
            desktop.restartPipeWire();
        }
        if (!c.byUser) {
            EXPECT_TRUE(controller.waitFor([&](const auto& s) {
                return s.hellos.size() >= 3 && s.hellos.back().capture == "screen" && c.shows(s.hellos.back());
            }, 30));
            EXPECT_FALSE(screenSharingStoppedByUser());
            // Input follows the monitor as it is now.
            EXPECT_TRUE(tapped(300, 400)) << window.last("press");
        } else {
            // Retries come and go without sharing again; input stops with the picture.
            EXPECT_TRUE(MutterDesktop::waitFor([&] { return retries.load() >= 4; }, 20));
            EXPECT_EQ(controller.state().hellos.size(), 2u);
            EXPECT_TRUE(screenSharingStoppedByUser());
            const auto problem = screenProblem();
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find("stopped"), std::string::npos) << *problem;
            EXPECT_NE(problem->find("Open Settings"), std::string::npos) << *problem;
            EXPECT_FALSE(screenCapturePreflight());
            if (taps) {
                EXPECT_FALSE(tapped(300, 400)) << window.last("press");
            }
            // The user asks to share again: Screen Recording granted once more brings the screen.
            allowScreenSharingAgain();
            server->setPermissions({false, false, false, false});
            server->setPermissions(HelperPermissionState::allGranted());
            EXPECT_TRUE(controller.waitFor([&](const auto& s) {
                return s.hellos.size() >= 3 && s.hellos.back().capture == "screen";
            }, 30));
            if (taps) {
                EXPECT_TRUE(tapped(300, 400));
            }
        }
        MutterRemoteDesktopSession::watchOpened(nullptr);
        server->stop();
        server->queue()->runSync([] {});
        main->runSync([] {});
    }
}

// The console of a relayed session whose screen capture fails, without --log-input.
TEST(HelperServer, ConsoleLinesOfARelayedSessionWithFailingCapture) {
    ConsoleCapture console;
    FakeSession t;
    t.h.captureAllowed = true;
    t.h.screenStart = FakeSource::Start::fail;
    t.h.start();
    HelperClientHello first{6, "Bad\nName\x01", {}, 0, 0};
    t.connect(first, true);
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.hellos.size() >= 2; }));
    ASSERT_TRUE(eventually([&] { return t.h.permissionsLogged("retrying screen capture (attempt 1)"); }));
    t.c->send(HelperMessage{HelperMessage::Input{HelperInputEvent{HelperInputEvent::MouseMove{1, 2}}}});
    t.c->send(HelperMessage{HelperMessage::WindowCommand{HelperWindowCommand{HelperWindowCommand::MissionControl{}}}});
    SmartVoiceCommand command;
    command.target = SmartTargetKind::phrases;
    command.startPhrase = "hello";
    t.c->send(HelperMessage{HelperMessage::SmartSelect{command}});
    t.c->send(HelperMessage{HelperMessage::SmartPlan{command}});
    t.roundTrip(4);
    t.c->cancel();
    ASSERT_TRUE(t.h.waitMade([](const auto& m) { return m.statuses.back() == HelperServer::Status::idle(); }));
    EXPECT_EQ(t.h.made.copy().statuses.front().clientName, std::optional<std::string>("BadName"));

    const auto text = console.text();
    const std::vector<std::string> present = {
        " via Tailscale relay (remote)\n",
        "] Hello from BadName codecs [] max 0x0\n",
        "] Capture failed (capture refused); using the test pattern\n",
        "] Permissions screen capture failed: capture refused\n",
        "] Capture started: synthetic 640x360\n",
        "] Permissions retrying screen capture (attempt 1)\n",
        "] smart select " + command.summary() + "\n",
        "] smart plan " + command.summary() + "\n",
        "] Session closed ",
    };
    for (const auto& line : present) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("] Connection from 127.0.0.1:"), std::string::npos) << text;
    // Input and window commands are printed only with --log-input.
    EXPECT_EQ(text.find("] input "), std::string::npos) << text;
    EXPECT_EQ(text.find("] window "), std::string::npos) << text;
    // Every line is a time stamp with three decimals, a blank and the message.
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const auto line = text.substr(start, end - start);
        const auto close = line.find("] ");
        EXPECT_TRUE(line.starts_with("[") && close != std::string::npos && close >= 5 && line[close - 4] == '.')
            << line;
        start = end + 1;
    }
}
