#include "helper/control/InputDeviceSink.hpp"
#include "helper/server/tests/SessionHarness.hpp"
#include "platform/x11/X11Pointer.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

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
