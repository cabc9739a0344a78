#include "core/transport/HelperConnection.hpp"
#include "helper/server/ClientSession.hpp"
#include "helper/server/tests/PausingProxy.hpp"
#include "helper/server/tests/SessionHarness.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

std::shared_ptr<PixelBuffer> picture() { return std::make_shared<PixelBuffer>(PixelFormat::i420, 64, 36); }

std::vector<double> retryDelays(const Harness::Made& m) {
    std::vector<double> out;
    for (const auto& [what, seconds] : m.delays)
        if (what == SessionDelay::captureRetry) out.push_back(seconds);
    return out;
}

std::vector<std::string> captures(const TestController::State& s) {
    std::vector<std::string> out;
    for (const auto& hello : s.hellos) out.push_back(hello.capture);
    return out;
}

} // namespace

TEST(CaptureRecovery, AFailingCaptureFallsBackToTheTestPatternAndRetriesWithAGrowingDelay) {
    Harness h;
    h.sources = Harness::Sources::fake;
    h.encoders = Harness::Encoders::fake;
    h.captureAllowed = true;
    h.screenStart = FakeSource::Start::fail;
    h.start();
    auto c = h.controller(TestController::defaultHello(6, {HelperVideoCodec::h264}, 320, 0), false);
    ASSERT_TRUE(h.waitMade([](const auto& m) { return retryDelays(m).size() >= 7; }));
    const auto delays = retryDelays(h.made.copy());
    EXPECT_EQ(std::vector<double>(delays.begin(), delays.begin() + 7), (std::vector<double>{5, 10, 20, 40, 60, 60, 60}));
    const auto s = c->state();
    // The first stream announced the screen, then the test pattern of the same size took over.
    ASSERT_GE(s.hellos.size(), 2u);
    EXPECT_EQ(s.hellos[0].capture, "screen");
    EXPECT_EQ(s.hellos[1].capture, "synthetic");
    EXPECT_EQ(s.hellos[1].videoWidth, s.hellos[0].videoWidth);
    EXPECT_EQ(s.hellos[1].videoHeight, s.hellos[0].videoHeight);
    EXPECT_GE(s.permissions.size(), 2u);
    const auto m = h.made.copy();
    ASSERT_FALSE(m.captureResults.empty());
    EXPECT_FALSE(m.captureResults.front());
    // The stand-in pattern runs at the stream's size and rate.
    const auto& fallback = m.sources.at(1);
    EXPECT_EQ(fallback->kind(), "synthetic");
    EXPECT_EQ(fallback->size_, (Size{320, 180}));
    EXPECT_EQ(fallback->fps_.load(), 60);
    EXPECT_TRUE(m.sources.at(0)->stopped.load());
    EXPECT_TRUE(h.permissionsLogged("screen capture failed: capture refused"));
    EXPECT_TRUE(h.permissionsLogged("retrying screen capture (attempt 1)"));
    EXPECT_TRUE(h.permissionsLogged("retrying screen capture (attempt 3)"));
}

TEST(CaptureRecovery, WhileCaptureIsDeniedTheRetryReArmsAtTheSameDelayUntilAGrant) {
    Harness h;
    h.sources = Harness::Sources::fake;
    h.encoders = Harness::Encoders::fake;
    h.captureAllowed = false;
    h.screenStart = FakeSource::Start::succeed;
    h.start();
    h.server->setPermissions(HelperPermissionState{false, true, false, false});
    auto c = h.controller(TestController::defaultHello(), false);
    ASSERT_TRUE(h.waitMade([](const auto& m) { return retryDelays(m).size() >= 4; }));
    EXPECT_EQ(retryDelays(h.made.copy()), std::vector<double>(retryDelays(h.made.copy()).size(), 5.0));
    EXPECT_EQ(captures(c->state()), std::vector<std::string>{"synthetic"});

    // The grant: the permission state goes out first, then capture restarts at once.
    h.captureAllowed = true;
    h.server->setPermissions(HelperPermissionState::allGranted());
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
    const auto s = c->state();
    EXPECT_EQ(s.hellos[1].capture, "screen");
    EXPECT_EQ(s.permissions.back(), HelperPermissionState::allGranted());
    EXPECT_TRUE(h.permissionsLogged("Screen Recording on; restarting capture"));
    ASSERT_TRUE(h.waitMade([](const auto& m) { return !m.captureResults.empty(); }));
    EXPECT_TRUE(h.made.copy().captureResults.front());
    // The same flags again change nothing.
    h.server->setPermissions(HelperPermissionState::allGranted());
    c->send(HelperMessage{HelperMessage::Ping{3, 0}});
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.template all<HelperMessage::Pong>().empty(); }));
    EXPECT_EQ(c->state().hellos.size(), 2u);
}

TEST(CaptureRecovery, AForcedTestPatternNeverSwitchesToTheScreen) {
    Harness h;
    h.sources = Harness::Sources::fake;
    h.encoders = Harness::Encoders::fake;
    h.options.forceSynthetic = true;
    h.captureAllowed = true;
    h.start();
    h.server->setPermissions(HelperPermissionState{false, true, false, false});
    auto c = h.controller(TestController::defaultHello(), false);
    ASSERT_TRUE(h.waitMade([](const auto& m) { return retryDelays(m).size() >= 4; }));
    h.server->setPermissions(HelperPermissionState::allGranted());
    ASSERT_TRUE(c->waitFor([](const auto& s) {
        return s.permissions.size() == 2 && s.permissions.back() == HelperPermissionState::allGranted();
    }));
    c->send(HelperMessage{HelperMessage::Ping{3, 0}});
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.template all<HelperMessage::Pong>().empty(); }));
    EXPECT_EQ(captures(c->state()), std::vector<std::string>{"synthetic"});
    for (const auto& kind : h.made.copy().sourceKinds) EXPECT_EQ(kind, "synthetic");
}

TEST(CaptureRecovery, ACaptureThatDiesWhileRunningIsAFailureToo) {
    Harness h;
    h.sources = Harness::Sources::fake;
    h.encoders = Harness::Encoders::fake;
    h.captureAllowed = true;
    h.screenStart = FakeSource::Start::succeed;
    h.start();
    auto c = h.controller(TestController::defaultHello(), false);
    ASSERT_TRUE(h.waitMade([](const auto& m) { return m.captureResults.size() == 1; }));
    EXPECT_TRUE(h.made.copy().captureResults[0]);
    h.source(0)->die("display went away");
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
    EXPECT_EQ(captures(c->state()), (std::vector<std::string>{"screen", "synthetic"}));
    ASSERT_TRUE(h.waitMade([](const auto& m) { return m.captureResults.size() == 2; }));
    EXPECT_FALSE(h.made.copy().captureResults[1]);
    // Capture had started, so the count began again: the first retry waits 5 s.
    ASSERT_TRUE(h.waitMade([](const auto& m) { return !retryDelays(m).empty(); }));
    EXPECT_EQ(retryDelays(h.made.copy()).front(), 5.0);
    EXPECT_TRUE(h.permissionsLogged("screen capture failed: display went away"));
}

TEST(CaptureRecovery, ResultsOfAReplacedStreamAreIgnored) {
    Harness h;
    h.sources = Harness::Sources::fake;
    h.encoders = Harness::Encoders::fakeHeld;
    h.captureAllowed = true;
    h.screenStart = FakeSource::Start::never;
    h.start();
    auto c = h.controller(TestController::defaultHello(), false);
    ASSERT_TRUE(h.waitMade([](const auto& m) { return m.sources.size() == 1 && m.encoders.size() == 1; }));
    auto oldSource = h.source(0);
    auto oldEncoder = h.encoder(0);
    ASSERT_TRUE(eventually([&] { return oldSource->started.load(); }));
    oldSource->emit(picture(), 1.0); // held in the old encoder

    c->send(HelperMessage{HelperMessage::Configure{0, 0, 0}});
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
    // The old capture's start fails late, and the old encoder's picture comes out late.
    oldSource->completeLate(false);
    oldEncoder->release(1);
    auto newSource = h.source(1);
    auto newEncoder = h.encoder(1);
    newSource->emit(picture(), 2.0);
    newEncoder->release(1);
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.videos.empty(); }));
    c->send(HelperMessage{HelperMessage::Ping{4, 0}});
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.template all<HelperMessage::Pong>().empty(); }));
    const auto s = c->state();
    ASSERT_EQ(s.videos.size(), 1u);
    EXPECT_EQ(std::string(s.videos[0].data.begin(), s.videos[0].data.end()), "enc2");
    EXPECT_EQ(s.videos[0].frameNumber, 1u);
    EXPECT_EQ(captures(s), (std::vector<std::string>{"screen", "screen"}));
    EXPECT_TRUE(h.made.copy().captureResults.empty());
}

// The display a capture shows changes size or place under it (another program, a new primary
// output): what the capture grabs from then on is not sent in the old frame, and the stream
// restarts at the display as it is now, with its serverHello and the injector's new mapping.
TEST(CaptureRecovery, ADisplayThatChangesUnderTheCaptureRestartsTheStreamAtIt) {
    const DisplayDescription large{{0, 0}, {1920, 1200}, {1920, 1200}};
    const DisplayDescription small{{0, 0}, {1280, 800}, {1280, 800}};
    const DisplayDescription moved{{1280, 0}, {1280, 800}, {1280, 800}};
    enum class When { running, atCaptureStart };
    struct Case {
        const char* name;
        When when;
        DisplayDescription to;
    };
    const Case cases[] = {
        {"smaller while capturing", When::running, small},
        {"same size elsewhere while capturing", When::running, moved},
        {"smaller before the capture watched it", When::atCaptureStart, small},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;
        h.sources = Harness::Sources::fake;
        h.encoders = Harness::Encoders::fake;
        h.captureAllowed = true;
        h.screenStart = k.when == When::running ? FakeSource::Start::succeed : FakeSource::Start::never;
        h.display = large;
        h.start();
        auto c = h.controller(TestController::defaultHello(), false);
        ASSERT_TRUE(h.waitMade([](const auto& m) { return m.sources.size() == 1 && m.injectors.size() == 1; }));
        auto source = h.source(0);
        ASSERT_TRUE(eventually([&] { return source->started.load(); }));
        if (k.when == When::running) {
            ASSERT_TRUE(h.waitMade([](const auto& m) { return m.captureResults.size() == 1; }));
        }
        h.setDisplay(k.to);
        {
            // The restart waits behind this on the server's queue, so the old stream still runs
            // when the capture hands over what it grabbed after the change.
            std::promise<void> go;
            h.server->queue()->post([ready = go.get_future().share()] { ready.wait(); });
            if (k.when == When::running)
                source->changeDisplay();
            else
                source->completeLate(true);
            source->emit(picture(), 1.0);
            go.set_value();
        }
        ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
        const auto hello = c->state().hellos[1];
        EXPECT_EQ(hello.displayWidth, k.to.points.width);
        EXPECT_EQ(hello.videoWidth, std::uint32_t(k.to.pixels.width));
        EXPECT_EQ(hello.videoHeight, std::uint32_t(k.to.pixels.height));
        EXPECT_EQ(hello.capture, "screen");
        EXPECT_TRUE(h.encoder(0)->state.copy().submitted.empty());
        EXPECT_EQ(h.made.copy().injectors[0]->state.copy().mappings.back(),
                  (HelperDisplayMapping{k.to.pixels, k.to.origin, k.to.points}));
        // More notices from the replaced capture change nothing.
        source->changeDisplay();
        c->send(HelperMessage{HelperMessage::Ping{6, 0}});
        ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.template all<HelperMessage::Pong>().empty(); }));
        EXPECT_EQ(c->state().hellos.size(), 2u);
        EXPECT_TRUE(source->stopped.load());
    }
}

TEST(SessionClose, RunsOnceReleasesInputAndAppliesTheBigUIRuleByEndKind) {
    enum class How { bye, replaced, dropped, stopped };
    struct Case {
        const char* what;
        How how;
        int restores;
        std::vector<double> scheduled;
    };
    const Case cases[] = {
        {"a bye restores at once", How::bye, 1, {}},
        {"a replaced session leaves Big UI alone", How::replaced, 0, {}},
        {"a lost link restores after 20 s", How::dropped, 0, {20.0}},
        {"stopping the helper restores at once", How::stopped, 1, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Harness h;
        h.sources = Harness::Sources::fake;
        h.encoders = Harness::Encoders::fake;
        h.start();
        auto c = h.controller(TestController::defaultHello(), false);
        ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
        auto session = h.server->currentSession();
        ASSERT_TRUE(session);
        // The monitors start on the main thread after the hello; let them before the end.
        ASSERT_TRUE(h.waitMade([](const auto& m) { return !m.trackers.empty() && !m.injectors.empty(); }));
        ASSERT_TRUE(h.made.copy().trackers[0]->state.waitFor([](const auto& s) { return s.starts == 1; }));
        std::unique_ptr<TestController> next;
        switch (k.how) {
        case How::bye: c->send(HelperMessage{HelperMessage::Bye{"bye"}}); break;
        case How::replaced: next = h.controller(TestController::defaultHello(), false); break;
        case How::dropped: c->cancel(); break;
        case How::stopped:
            h.server->stop();
            // An owner that stops and exits leaves no session closing behind it (the release of
            // held input is queued on the injection queue, and counted below).
            EXPECT_TRUE(session->closed());
            break;
        }
        ASSERT_TRUE(eventually([&] { return session->closed(); }));
        auto m = h.made.copy();
        ASSERT_TRUE(eventually([&] { return m.injectors.at(0)->state.copy().releases == 1; }));
        EXPECT_TRUE(m.sources.at(0)->stopped.load());
        EXPECT_TRUE(m.encoders.at(0)->state.copy().invalidated);
        EXPECT_TRUE(eventually([&] { return m.trackers.at(0)->state.copy().stops == 1; }));
        EXPECT_TRUE(m.trackers.at(0)->state.copy().allOnMain);
        EXPECT_TRUE(h.bigUI->state.waitFor([&](const auto& s) { return s.restores == k.restores; }));
        EXPECT_EQ(h.bigUI->state.copy().scheduled, k.scheduled);

        // A second close does nothing.
        h.server->queue()->runSync([&] { session->close(); });
        EXPECT_EQ(m.injectors.at(0)->state.copy().releases, 1);
        EXPECT_EQ(h.bigUI->state.copy().restores, k.restores);
        EXPECT_EQ(h.bigUI->state.copy().scheduled, k.scheduled);
        // The statistics timer stopped with the session (a replacing session publishes its own).
        if (k.how != How::replaced) {
            const auto statuses = h.made.copy().statuses.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
            EXPECT_EQ(h.made.copy().statuses.size(), statuses);
        }
    }
}

namespace {

// A controller behind a relay that stops reading once it streams: real test-pattern frames, each
// encoded into 100 kB, fill the link within a second, and its sends are stuck (a bye would be too).
struct FullLink {
    explicit FullLink(Harness& h) : proxy(startWithLargeFrames(h)) {
        c = h.controller(TestController::defaultHello(), false, proxy.port());
        if (!c->waitFor([](const auto& s) { return s.videos.size() >= 5; })) return;
        session = h.server->currentSession();
        const auto published = h.made.copy().statuses.size();
        proxy.pause(true);
        full = h.waitMade([&](const auto& m) { return m.statuses.size() > published && m.statuses.back().fps < 1; }) &&
               session->connection()->bytesInFlight() > 0;
    }
    static std::uint16_t startWithLargeFrames(Harness& h) {
        h.encoders = Harness::Encoders::fake;
        h.fakeOutputBytes = 100'000;
        h.start();
        return h.port;
    }
    PausingProxy proxy;
    std::unique_ptr<TestController> c;
    std::shared_ptr<ClientSession> session;
    bool full = false;
};

} // namespace

TEST(SessionClose, AByeToAStalledPeerIsGivenUpAfterTheDeadline) {
    Harness h;
    h.delayScale[SessionDelay::byeDeadline] = 0.5;
    FullLink link(h);
    ASSERT_TRUE(link.full);
    auto connection = link.session->connection();
    h.server->stop();
    ASSERT_TRUE(eventually([&] { return link.session->closed(); }));
    // The stuck sends are given up with the connection: nothing stays in flight.
    EXPECT_TRUE(eventually([&] { return connection->bytesInFlight() == 0; }));
    bool armed = false;
    for (const auto& [what, seconds] : h.made.copy().delays) armed = armed || (what == SessionDelay::byeDeadline && seconds == 2.0);
    EXPECT_TRUE(armed);
}

// A bye queued behind pictures the link has not taken yet: stopping returns only once it has gone
// out, so an owner that ends the process right after does not take it along unsent. Nothing of
// the connection's may be left unwritten when stop() returns.
TEST(SessionClose, StopReturnsOnlyOnceTheByeHasGoneOut) {
    Harness h;
    // The link is freed while stop() waits, long before the deadline would give the bye up.
    h.delayScale[SessionDelay::byeDeadline] = 100;
    FullLink link(h);
    ASSERT_TRUE(link.full);
    const auto connection = link.session->connection();
    std::optional<std::int64_t> unwrittenAtReturn;
    std::thread owner([&] {
        h.server->stop();
        unwrittenAtReturn = connection->bytesInFlight();
    });
    ASSERT_TRUE(eventually([&] { return link.session->closed(); }));
    link.proxy.pause(false);
    owner.join();
    EXPECT_EQ(unwrittenAtReturn, std::optional<std::int64_t>(0));
    EXPECT_TRUE(link.c->waitFor([](const auto& s) { return s.bye.has_value(); }));
    EXPECT_EQ(link.c->state().bye, std::optional<std::string>("Helper stopped"));
}

// A grant of Screen Recording while on the test pattern: the new state first, then the restart
// on the screen with its own serverHello and state.
TEST(CaptureRecovery, AScreenRecordingGrantTellsTheStateBeforeTheRestart) {
    FakeSession t;
    t.h.captureAllowed = false;
    t.h.screenStart = FakeSource::Start::succeed;
    t.h.start();
    const HelperPermissionState denied{false, true, false, false};
    t.h.server->setPermissions(denied);
    t.connect();
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty() && !s.permissions.empty(); }));
    t.h.captureAllowed = true;
    t.h.server->setPermissions(HelperPermissionState::allGranted());
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.hellos.size() == 2 && s.permissions.size() == 3; }));
    t.roundTrip(3);
    const auto s = t.c->state();
    const std::uint8_t H = HelperMessage::ServerHello::typeCode, P = HelperMessage::PermissionState::typeCode;
    EXPECT_EQ(typesAmong(s.order, {H, P}), (std::vector<std::uint8_t>{H, P, P, H, P}));
    EXPECT_EQ(s.permissions, (std::vector<HelperPermissionState>{denied, HelperPermissionState::allGranted(),
                                                                  HelperPermissionState::allGranted()}));
    EXPECT_EQ(s.hellos[0].capture, "synthetic");
    EXPECT_EQ(s.hellos[1].capture, "screen");
}
