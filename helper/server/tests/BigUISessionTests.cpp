// Big UI through a session over real TLS with the test controller, on a display that switches
// modes (Xorg with the dummy driver): the answer, the restart at the new size and the restore
// rules of a session's end.
#include "helper/control/InputDeviceSink.hpp"
#include "helper/control/tests/XorgBigUI.hpp"
#include "helper/server/DisplayDescription.hpp"
#include "helper/server/ScreenCapturer.hpp"
#include "helper/server/tests/SessionHarness.hpp"
#include "platform/x11/X11Pointer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

using namespace veltrik;
using namespace veltrik::testing;
using M = HelperMessage;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A helper whose sessions use a real Big UI and describe the real display; with `screen`, they
// also capture it and post input to it.
struct BigUISession {
    XorgBigUI x;
    Harness h;

    BigUISession(const std::string& display, double longDelayScale = 1.0, bool screen = false)
        : x(display, longDelayScale) {
        h.encoders = Harness::Encoders::fake;
        h.captureAllowed = screen;
        if (screen) h.injector = [display] { return std::shared_ptr<InputInjector>(makeXTestInputInjector(display)); };
        h.adjust = [this, display, screen](StreamingServices& s) {
            s.bigUI = x.bigUI;
            s.describeDisplay = [display] { return describeMainDisplay(display); };
            if (screen)
                s.makeSource = [display](bool capture) -> std::shared_ptr<FrameSource> {
                    if (capture) return std::make_shared<ScreenCapturer>(display);
                    return std::make_shared<SyntheticSource>();
                };
        };
        h.start();
    }

    // Connects, waits for the first stream, asks for Large and waits until the display shows it.
    std::unique_ptr<TestController> atLarge() {
        auto c = h.controller();
        EXPECT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 1; }));
        c->send(M{M::SetBigUI{1}});
        EXPECT_TRUE(c->waitFor([](const auto& s) { return !s.template all<M::BigUIStatus>().empty(); }));
        EXPECT_TRUE(x.waitForWidth(1680));
        return c;
    }
};

} // namespace

TEST(BigUISession, SetBigUIAnswersWithTheNewSizeAndTheStreamRestartsAtItAMomentLater) {
    VELTRIK_XORG_OR_SKIP(xorg);
    BigUISession t(xorg->display());
    auto c = t.h.controller();
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 1; }));
    const auto first = c->state().hellos[0];
    EXPECT_EQ(first.displayWidth, 1920);
    EXPECT_EQ(first.displayHeight, 1200);

    c->send(M{M::SetBigUI{1}});
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.template all<M::BigUIStatus>().empty(); }));
    const auto answered = Clock::now();
    EXPECT_EQ(c->state().all<M::BigUIStatus>()[0], (M::BigUIStatus{1, "Looks like 1680 \u00D7 1050"}));
    EXPECT_EQ(t.x.mode()->width, 1680);
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
    EXPECT_GE(since(answered), 1.1);
    const auto second = c->state().hellos[1];
    EXPECT_EQ(second.displayWidth, 1680);
    EXPECT_EQ(second.displayHeight, 1050);
    EXPECT_EQ(second.videoWidth, 1680u);
    EXPECT_EQ(second.videoHeight, 1050u);
}

TEST(BigUISession, ByeRestoresAtOnce) {
    VELTRIK_XORG_OR_SKIP(xorg);
    BigUISession t(xorg->display());
    auto c = t.atLarge();
    c->send(M{M::Bye{"done"}});
    const auto bye = Clock::now();
    EXPECT_TRUE(t.x.waitForWidth(1920, 10));
    EXPECT_LT(since(bye), 5);
    EXPECT_FALSE(BigUIRecord::read(t.x.folder.path()));
    for (const auto& line : t.x.lines()) EXPECT_EQ(line.rfind("restore in ", 0), std::string::npos) << line;
}

TEST(BigUISession, ADroppedLinkRestoresAfterTwentySeconds) {
    VELTRIK_XORG_OR_SKIP(xorg);
    BigUISession t(xorg->display());
    auto c = t.atLarge();
    c->cancel();
    ASSERT_TRUE(t.x.waitForLine("restore in 20 s unless the iPad reconnects"));
    const auto dropped = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(18));
    EXPECT_EQ(t.x.mode()->width, 1680);
    EXPECT_TRUE(t.x.waitForWidth(1920, 15));
    EXPECT_GE(since(dropped), 19.9);
    // The restore removes the record a moment after the mode shows: waited for, not read at once.
    const auto giveUp = Clock::now() + std::chrono::seconds(15);
    while (BigUIRecord::read(t.x.folder.path()) && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(BigUIRecord::read(t.x.folder.path()));
}

TEST(BigUISession, AControllerBackWithinTheGraceKeepsBigUI) {
    VELTRIK_XORG_OR_SKIP(xorg);
    // The 20 s grace runs as 2 s here.
    BigUISession t(xorg->display(), 0.1);
    auto c = t.atLarge();
    c->cancel();
    ASSERT_TRUE(t.x.waitForLine("restore in 20 s unless the iPad reconnects"));
    auto back = t.h.controller();
    ASSERT_TRUE(back->waitFor([](const auto& s) { return s.hellos.size() == 1; }));
    EXPECT_EQ(back->state().hellos[0].displayWidth, 1680);
    EXPECT_TRUE(t.x.waitForLine("scheduled restore cancelled", 10));
    EXPECT_EQ(t.x.mode()->width, 1680);
    EXPECT_TRUE(BigUIRecord::read(t.x.folder.path()));
    bool logged = false;
    for (const auto& e : t.h.systemLog->entries())
        logged |= e.category == "BigUI" && e.message == "pending restore cancelled (new session)";
    EXPECT_TRUE(logged);
}

TEST(BigUISession, AnotherClientsSwitchIsReportedAndTheStreamFollowsIt) {
    VELTRIK_XORG_OR_SKIP(xorg);
    BigUISession t(xorg->display());
    auto c = t.atLarge();
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
    const auto display = *t.x.watcher->mainDisplay();
    const auto modes = t.x.watcher->allModes(display);
    const auto other = std::find_if(modes.begin(), modes.end(), [](const BigUIMode& m) { return m.width == 1280; });
    ASSERT_NE(other, modes.end());
    ASSERT_TRUE(t.x.watcher->setMode(*other, display));
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.template all<M::BigUIStatus>().size() == 2; }));
    EXPECT_EQ(c->state().all<M::BigUIStatus>()[1], (M::BigUIStatus{0, "Another app changed the display size"}));
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 3; }));
    EXPECT_EQ(c->state().hellos[2].displayWidth, 1280);
    EXPECT_EQ(t.x.bigUI->currentLevel(), 0);
    // Off means off: the end of the session puts nothing back.
    c->send(M{M::Bye{"done"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(t.x.mode()->width, 1280);
}

// Another program changes the screen's size while Big UI is off (xrandr -s): the stream restarts
// at the new size with a serverHello, and a tap at the centre of the picture the controller then
// has lands at the centre of the screen, both ways.
TEST(BigUISession, AScreenSizeSetByAnotherProgramRestartsTheStreamAndTapsFollowIt) {
    VELTRIK_XORG_OR_SKIP(xorg);
    BigUISession t(xorg->display(), 1.0, true);
    auto pointer = openXcbPointer(xorg->display());
    auto c = t.h.controller(TestController::defaultHello(), false);
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 1 && !s.videos.empty(); }));
    EXPECT_EQ(c->state().hellos[0].videoWidth, 1920u);
    EXPECT_EQ(c->state().hellos[0].capture, "screen");

    struct Step { const char* size; std::uint32_t width, height; };
    for (const Step step : {Step{"1280x800", 1280, 800}, Step{"1920x1200", 1920, 1200}}) {
        SCOPED_TRACE(step.size);
        const auto before = c->state().hellos.size();
        ASSERT_EQ(std::system(("xrandr -d " + xorg->display() + " -s " + step.size).c_str()), 0);
        ASSERT_TRUE(t.x.waitForWidth(step.width));
        const auto switched = Clock::now();
        EXPECT_TRUE(c->waitFor(
            [&](const auto& s) {
                return s.hellos.size() > before && s.hellos.back().displayWidth == step.width &&
                       s.hellos.back().displayHeight == step.height && s.hellos.back().videoWidth == step.width &&
                       s.hellos.back().videoHeight == step.height;
            },
            20));
        std::printf("%s: serverHello %.0f ms after the switch was seen\n", step.size, since(switched) * 1000);
        // The first picture of what the controller now streams, then a tap at its centre.
        const auto seen = c->state();
        const auto& hello = seen.hellos.back();
        EXPECT_EQ(hello.capture, "screen");
        ASSERT_TRUE(c->waitFor([&](const auto& s) {
            return !s.videos.empty() && s.videos.back().width == hello.videoWidth && s.order.size() > seen.order.size();
        }));
        const double x = hello.videoWidth / 2.0, y = hello.videoHeight / 2.0;
        c->send(M{M::Input{HelperInputEvent{HelperInputEvent::MouseButton{HelperMouseButton::left, true, x, y}}}});
        c->send(M{M::Input{HelperInputEvent{HelperInputEvent::MouseButton{HelperMouseButton::left, false, x, y}}}});
        const Point centre{step.width / 2.0, step.height / 2.0};
        EXPECT_TRUE(eventually([&] { return pointer->position() == centre; }, 10)) << [&] {
            const auto at = pointer->position().value_or(Point{-1, -1});
            return "the tap landed at " + std::to_string(at.x) + ", " + std::to_string(at.y);
        }();
    }
}
