#include "helper/control/InputDeviceSink.hpp"
#include "helper/server/tests/SessionHarness.hpp"
#include "platform/x11/X11Pointer.hpp"
#include "platform/desktop/DesktopSession.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace veltrik;
using namespace veltrik::testing;

// A controller's input messages, over TLS on loopback, reach the X display through the real
// injector, and only while the server injects input.
TEST(SessionInput, InputMessagesMoveTheXPointerUnlessInjectionIsOff) {
    for (bool inject : {true, false}) {
        SCOPED_TRACE(inject);
        XvfbServer xvfb(640, 360);
        xvfb.movePointer(5, 5);
        auto pointer = openXcbPointer(xvfb.display());
        Harness h;
        h.sources = Harness::Sources::fake;
        h.encoders = Harness::Encoders::fake;
        h.injector = [&] { return makeXTestInputInjector(xvfb.display()); };
        h.start(inject);
        auto c = h.controller(TestController::defaultHello(), false);
        ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
        // The display is 640 x 360 points and the video as large, so pixels are points.
        c->send(HelperMessage{HelperMessage::Input{HelperInputEvent{HelperInputEvent::MouseMove{100, 50}}}});
        c->send(HelperMessage{HelperMessage::Input{HelperInputEvent{HelperInputEvent::MouseMove{300, 200}}}});
        c->send(HelperMessage{HelperMessage::Ping{5, 0}});
        ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.template all<HelperMessage::Pong>().empty(); }));
        if (inject) {
            EXPECT_TRUE(eventually([&] { return pointer->position() == Point{300, 200}; }, 20));
        } else {
            // Everything sent before the pong has been dispatched; give a stray injector time.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(pointer->position(), (Point{5, 5}));
        }
    }
}

// On GNOME's Wayland session a controller's taps and text, over TLS on loopback, land through the
// helper's own choice of injector in a native window and in an X window, each tap focusing its
// window, the first key of the session (a shifted one) included.
TEST(SessionInput, TapsAndTextLandInNativeAndXWindowsOnWayland) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    for (bool throughPortal : {false, true}) {
        SCOPED_TRACE(throughPortal ? "through the desktop portal" : "through mutter");
        MutterDesktop desktop;
        desktop.exportToProcess();
        auto native = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = 0x3366CC, .maximize = true});
        auto x = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk3, .rgb = 0xCC9933, .left = 1000, .top = 200});
        // Through the desktop portal, where the helper's bus has no mutter (the stand-in portal in
        // front of this one).
        std::optional<PortalStandIn> portal;
        if (throughPortal) {
            portal.emplace(desktop, std::vector<std::string>{}, true);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", portal->busAddress().c_str(), 1);
            setDesktopPortal(std::make_shared<PortalAccess>(PortalAccess::Options{}));
        }
        // mutter scales windows in as they map, and input lands through that.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Harness h;
        h.sources = Harness::Sources::fake;
        h.encoders = Harness::Encoders::fake;
        h.display = DisplayDescription{{0, 0}, {1920, 1080}, {1920, 1080}};
        h.injector = [] { return InputInjector::make(); };
        h.start();
        auto c = h.controller(TestController::defaultHello(), false);
        ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
        const auto tap = [&](double px, double py, const std::string& text) {
            using B = HelperMouseButton;
            for (const HelperInputEvent& e : std::initializer_list<HelperInputEvent>{
                     {HelperInputEvent::MouseMove{px, py}}, {HelperInputEvent::MouseButton{B::left, true, px, py}},
                     {HelperInputEvent::MouseButton{B::left, false, px, py}}, {HelperInputEvent::Text{text}}})
                c->send(HelperMessage{HelperMessage::Input{e}});
        };
        const auto logged = [](const TestWindow& w, const std::string& line) {
            return MutterDesktop::waitFor([&] {
                const auto lines = w.log();
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            });
        };
        tap(1100, 300, "XWayland-rd");
        EXPECT_TRUE(logged(x, "press 1 100 100"));
        EXPECT_TRUE(logged(x, "text XWayland-rd"));
        tap(300, 400, "NativeWL-rd");
        EXPECT_TRUE(logged(native, "press 1 300 400"));
        EXPECT_TRUE(logged(native, "active 1"));
        EXPECT_TRUE(logged(native, "text NativeWL-rd"));
        if (portal) {
            EXPECT_EQ(portal->count("ask"), 1);
        }
        setDesktopPortal(nullptr);
    }
}
