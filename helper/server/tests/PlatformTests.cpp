// The helper's own services against a real X server: the display description, the capture
// check, and a stream of the real screen that survives the display going away.
#include "core/transport/ServiceAdvertiser.hpp"
#include "helper/server/DisplayDescription.hpp"
#include "helper/server/tests/SessionHarness.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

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

    TestController::Options o;
    o.port = port;
    o.key = identity.key;
    o.hello = TestController::defaultHello();
    o.requestKeyframes = true;
    TestController c(o);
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
