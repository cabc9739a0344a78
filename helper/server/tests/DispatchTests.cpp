#include "core/base/HostClock.hpp"
#include "helper/server/ClientSession.hpp"
#include "helper/server/tests/SessionHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

std::shared_ptr<PixelBuffer> picture() { return std::make_shared<PixelBuffer>(PixelFormat::i420, 64, 36); }

// A started session on fake sources; connect() waits for the first serverHello.
struct Streaming : FakeSession {
    explicit Streaming(Harness::Encoders encoders = Harness::Encoders::fake, bool injectInput = true) {
        h.encoders = encoders;
        h.start(injectInput);
    }
    void connect() {
        c = h.controller(TestController::defaultHello(), false);
        EXPECT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    }
};

// A serverHello arrived after the latest bigUIStatus: the restart that follows a change.
bool helloAfterLastBigUIStatus(const TestController::State& s) {
    const auto status = std::find(s.order.rbegin(), s.order.rend(), std::uint8_t(33));
    if (status == s.order.rend()) return false;
    return std::find(s.order.rbegin(), status, std::uint8_t(2)) != status;
}

} // namespace

TEST(Dispatch, ConfigureCapsTheFrameRateAndRestartsWithTheNewSize) {
    Streaming t;
    t.connect();
    struct Case {
        std::uint8_t maxFPS;
        std::uint32_t maxWidth;
        int fps;
        std::uint32_t width;
    };
    const Case cases[] = {{0, 320, 60, 320}, {90, 0, 60, 640}, {24, 160, 24, 160}};
    std::size_t hellos = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.maxFPS));
        t.c->send(HelperMessage{HelperMessage::Configure{k.maxWidth, 0, k.maxFPS}});
        ++hellos;
        ASSERT_TRUE(t.c->waitFor([&](const auto& s) { return s.hellos.size() == hellos; }));
        EXPECT_EQ(t.c->state().hellos.back().videoWidth, k.width);
        const auto settings = t.h.made.copy().encoderSettings.back();
        EXPECT_EQ(std::get<4>(settings), k.fps);
        auto source = t.h.made.copy().sources.back();
        ASSERT_TRUE(eventually([&] { return source->started.load(); }));
        EXPECT_EQ(source->fps_, k.fps);
    }
    // Each restart also sent the permission state, after its hello.
    EXPECT_TRUE(t.c->waitFor([&](const auto& s) { return s.permissions.size() == hellos; }));
}

TEST(Dispatch, ALinkReportSwitchesToTheRemoteProfileOnceAndNeverBack) {
    Streaming t;
    t.connect();
    const auto lastStatus = [&] { return t.h.made.copy().statuses.back(); };
    struct Case {
        float rtt;
        bool remote;
        const char* link;
    };
    const Case cases[] = {{20, false, "local"}, {30, true, "remote"}, {40, false, "remote"}, {50, true, "remote"}};
    for (const auto& k : cases) {
        t.c->send(HelperMessage{HelperMessage::LinkReport{k.rtt, k.remote}});
        // A restart publishes a status that shows the link and the round-trip time.
        t.c->send(HelperMessage{HelperMessage::Configure{0, 0, 0}});
        ASSERT_TRUE(t.h.waitMade([&](const auto& m) {
            return !m.statuses.empty() && m.statuses.back().rttMs == std::optional<double>(k.rtt);
        }));
        EXPECT_EQ(lastStatus().link, k.link);
    }
    // The switch took the bitrate down to the remote start, and the encoder was told.
    EXPECT_EQ(lastStatus().bitrate, 2'500'000);
    bool told = false;
    for (const auto& encoder : t.h.made.copy().encoders)
        for (int b : encoder->state.copy().bitrates) told = told || b == 2'500'000;
    EXPECT_TRUE(told);
    // Later encoders start at the session's bitrate.
    EXPECT_EQ(std::get<3>(t.h.made.copy().encoderSettings.back()), 2'500'000);
}

TEST(Dispatch, SetBigUIAsksForAtMostLevelTwoAndRestartsAfterAChange) {
    Streaming t;
    t.h.delayScale[SessionDelay::bigUIRestart] = 0.1;
    t.h.bigUI->answer = [](std::uint8_t level) { return std::tuple<std::uint8_t, std::string, bool>{level, "bigger", true}; };
    // Before the hello the request names the source "device".
    t.c = t.h.controller(std::nullopt, false);
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.ready; }));
    t.c->send(HelperMessage{HelperMessage::SetBigUI{1}});
    ASSERT_TRUE(t.h.bigUI->state.waitFor([](const auto& s) { return s.requests.size() == 1; }));
    EXPECT_EQ(t.h.bigUI->state.copy().requests[0].source, "device");

    t.c->send(HelperMessage{HelperMessage::ClientHello{TestController::defaultHello()}});
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    // That first change restarts the stream once more, 1.2 s later.
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
    t.c->send(HelperMessage{HelperMessage::SetBigUI{7}});
    ASSERT_TRUE(t.h.bigUI->state.waitFor([](const auto& s) { return s.requests.size() == 2; }));
    EXPECT_EQ(t.h.bigUI->state.copy().requests[1].level, 2);
    EXPECT_EQ(t.h.bigUI->state.copy().requests[1].source, "Test iPad");
    ASSERT_TRUE(t.c->waitFor([](const auto& s) {
        return s.template all<HelperMessage::BigUIStatus>().size() == 2 && helloAfterLastBigUIStatus(s);
    }));
    EXPECT_EQ(t.c->state().all<HelperMessage::BigUIStatus>().back(), (HelperMessage::BigUIStatus{2, "bigger"}));
    const auto restarts = [&] {
        std::vector<double> out;
        for (const auto& [what, seconds] : t.h.made.copy().delays)
            if (what == SessionDelay::bigUIRestart) out.push_back(seconds);
        return out;
    };
    EXPECT_EQ(restarts(), (std::vector<double>{1.2, 1.2}));

    // Another app changes the display: level 0 with its note, and a restart.
    t.h.bigUI->externalChange();
    ASSERT_TRUE(t.c->waitFor([](const auto& s) {
        const auto statuses = s.template all<HelperMessage::BigUIStatus>();
        return statuses.size() == 3 && helloAfterLastBigUIStatus(s);
    }));
    EXPECT_EQ(t.c->state().all<HelperMessage::BigUIStatus>().back(),
              (HelperMessage::BigUIStatus{0, "Another app changed the display size"}));
    EXPECT_EQ(restarts(), (std::vector<double>{1.2, 1.2, 1.2}));
}

TEST(Dispatch, ABigUIAnswerWithoutAChangeRestartsNothing) {
    Streaming t;
    t.h.delayScale[SessionDelay::bigUIRestart] = 0.01;
    t.connect();
    t.c->send(HelperMessage{HelperMessage::SetBigUI{1}});
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.template all<HelperMessage::BigUIStatus>().empty(); }));
    t.roundTrip();
    EXPECT_EQ(t.c->state().hellos.size(), 1u);
    for (const auto& [what, seconds] : t.h.made.copy().delays) EXPECT_NE(what, SessionDelay::bigUIRestart);
}

TEST(Dispatch, KeyframeRequestsAreServedAtOnceAndCoalesced) {
    Streaming t(Harness::Encoders::fakeHeld);
    t.connect();
    auto encoder = t.h.encoder(0);
    auto source = t.h.source(0);
    ASSERT_TRUE(eventually([&] { return source->started.load(); }));
    // Before any frame a request only marks the encoder.
    const auto marks = encoder->state.copy().keyframeRequests;
    t.c->send(HelperMessage{HelperMessage::RequestKeyframe{}});
    t.roundTrip(1);
    EXPECT_EQ(encoder->state.copy().keyframeRequests, marks + 1);
    EXPECT_TRUE(encoder->state.copy().submitted.empty());

    source->emit(picture(), 1.0);
    encoder->release(1); // the first picture, a key frame, is out
    // Let the still-screen re-send of that picture happen first, so it does not mix in below.
    ASSERT_TRUE(encoder->state.waitFor([](const auto& s) { return s.submitted.size() == 2; }));
    encoder->release(1);
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.videos.size() == 2; }));
    const auto start = encoder->state.copy().submitted.size();
    // A burst of requests: one forced re-send, past the pending limit; the rest wait for it.
    for (int i = 0; i < 10; ++i) t.c->send(HelperMessage{HelperMessage::RequestKeyframe{}});
    t.roundTrip(2);
    auto submitted = encoder->state.copy().submitted;
    ASSERT_EQ(submitted.size(), start + 1);
    EXPECT_TRUE(submitted.back().keyframe);
    // Once that key frame is out, the next request is served again.
    encoder->release(1);
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.videos.size() == 3 && s.videos[2].isKeyframe; }));
    t.c->send(HelperMessage{HelperMessage::RequestKeyframe{}});
    t.roundTrip(3);
    EXPECT_EQ(encoder->state.copy().submitted.size(), start + 2);
}

TEST(Dispatch, PermissionActionsAreLoggedAndHandedToTheOwner) {
    // The capture outlives the session: its threads read the console flag until they stop.
    ConsoleCapture console;
    Streaming t;
    t.connect();
    for (auto action : {HelperPermissionAction::relaunch, HelperPermissionAction::openAccessibility})
        t.c->send(HelperMessage{HelperMessage::PermissionAction{action}});
    ASSERT_TRUE(t.h.waitMade([](const auto& m) { return m.actions.size() == 2; }));
    EXPECT_EQ(t.h.made.copy().actions,
              (std::vector{HelperPermissionAction::relaunch, HelperPermissionAction::openAccessibility}));
    EXPECT_TRUE(t.h.permissionsLogged("iPad asked: relaunch"));
    EXPECT_TRUE(t.h.permissionsLogged("iPad asked: openAccessibility"));
    EXPECT_TRUE(console.contains("Permissions iPad asked: relaunch\n"));
}

TEST(Dispatch, AControllerByeEndsTheSessionAsUserEnded) {
    Streaming t;
    t.connect();
    t.c->send(HelperMessage{HelperMessage::Bye{"done"}});
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.closed; }));
    EXPECT_TRUE(t.h.bigUI->state.waitFor([](const auto& s) { return s.restores == 1; }));
    EXPECT_TRUE(t.h.bigUI->state.copy().scheduled.empty());
    EXPECT_TRUE(t.h.waitMade([](const auto& m) { return m.statuses.back() == HelperServer::Status::idle(); }));
}

// Phrases and app hints are the controller's: they reach the console without control characters
// or escape sequences, one line per message.
TEST(Dispatch, SmartPhrasesReachTheConsoleCleaned) {
    ConsoleCapture console;
    Streaming t;
    t.connect();
    SmartVoiceCommand command;
    command.target = SmartTargetKind::phrases;
    command.startPhrase = "he\x1b[2Jllo\r\n[0.000] forged";
    command.endPhrase = "wor\x07ld\x1b]0;title\x07";
    command.appHint = "No\x7ftes\xc2\x9b\xe2\x80\xae";
    t.c->send(HelperMessage{HelperMessage::SmartSelect{command}});
    t.c->send(HelperMessage{HelperMessage::SmartPlan{command}});
    t.roundTrip();
    const std::string cleaned =
        "Select the text from \u201Che[2Jllo[0.000] forged\u201D to \u201Cworld]0;title\u201D in Notes";
    EXPECT_EQ(console.count("] smart select " + cleaned + "\n"), 1u) << console.text();
    EXPECT_EQ(console.count("] smart plan " + cleaned + "\n"), 1u) << console.text();
    const auto text = console.text();
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    EXPECT_EQ(text.find("\n[0.000] forged"), std::string::npos);
}

// Text recognition reads the stream's picture however long ago it came; a request handled before
// a stream has its first one (a session just started, or restarted at a new size) waits for it
// instead of reading no screen at all.
TEST(Dispatch, RecognitionWaitsForTheFirstPictureOfAStream) {
    Streaming t;
    t.connect();
    auto source = t.h.source(0);
    ASSERT_TRUE(eventually([&] { return source->started.load(); }));
    SmartVoiceCommand command;
    command.target = SmartTargetKind::phrases;
    command.startPhrase = "hello";
    const auto answers = [](std::size_t plans) {
        return [plans](const TestController::State& s) {
            return s.template all<HelperMessage::SmartPlanResult>().size() == plans;
        };
    };
    t.c->send(HelperMessage{HelperMessage::SmartPlan{command}});
    t.c->send(HelperMessage{HelperMessage::SmartContext{""}});
    t.roundTrip(1);
    source->emit(picture(), 1.0);
    ASSERT_TRUE(t.c->waitFor(answers(1)));
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.template all<HelperMessage::SmartContextResult>().empty(); }));
    auto planner = t.h.made.copy().planners.at(0);
    EXPECT_EQ(planner->state.copy().withFrame, 2);

    // A new size restarts the stream and drops its picture; a plan right behind it gets the new
    // stream's first one.
    t.c->send(HelperMessage{HelperMessage::Configure{320, 0, 30}});
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
    t.c->send(HelperMessage{HelperMessage::SmartPlan{command}});
    t.roundTrip(2);
    auto restarted = t.h.source(1);
    ASSERT_TRUE(eventually([&] { return restarted->started.load(); }));
    restarted->emit(picture(), 2.0);
    ASSERT_TRUE(t.c->waitFor(answers(2)));
    EXPECT_EQ(planner->state.copy().withFrame, 3);
}

TEST(Dispatch, SmartAndWindowMessagesReachTheirServicesOnTheRightQueues) {
    Streaming t;
    t.connect();
    auto source = t.h.source(0);
    ASSERT_TRUE(eventually([&] { return source->started.load(); }));
    source->emit(picture(), 1.0);

    SmartVoiceCommand command;
    command.target = SmartTargetKind::phrases;
    command.startPhrase = "hello";
    t.c->send(HelperMessage{HelperMessage::SmartSelect{command}});
    t.c->send(HelperMessage{HelperMessage::SmartPlan{command}});
    t.c->send(HelperMessage{HelperMessage::SmartContext{"Notes"}});
    t.c->send(HelperMessage{HelperMessage::SmartCommit{7, 0, 0}});
    t.c->send(HelperMessage{HelperMessage::SmartCommit{99, 0, 0}});
    ASSERT_TRUE(t.c->waitFor([](const auto& s) {
        return s.template all<HelperMessage::SmartSelectResult>().size() == 3 &&
               s.template all<HelperMessage::SmartPlanResult>().size() == 1 &&
               s.template all<HelperMessage::SmartContextResult>().size() == 1;
    }));
    const auto s = t.c->state();
    EXPECT_EQ(s.all<HelperMessage::SmartPlanResult>()[0].plan.id, 7u);
    EXPECT_EQ(s.all<HelperMessage::SmartContextResult>()[0], (HelperMessage::SmartContextResult{"Notes", "some text"}));
    std::vector<std::string> details;
    for (const auto& r : s.all<HelperMessage::SmartSelectResult>()) details.push_back(r.result.detail);
    EXPECT_NE(std::find(details.begin(), details.end(), "hello"), details.end());
    EXPECT_NE(std::find(details.begin(), details.end(), "committed 7"), details.end());
    EXPECT_NE(std::find(details.begin(), details.end(), "committed 99"), details.end());

    auto planner = t.h.made.copy().planners.at(0);
    auto calls = planner->state.copy().calls;
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"commit@server", "commit@server", "context@user", "plan@user"}));
    EXPECT_EQ(planner->state.copy().withFrame, 2);
    EXPECT_EQ(t.h.selector->state.copy().calls, (std::vector<std::string>{"select@user"}));

    // Without Accessibility the selection tries text recognition, on a worker: recognition never
    // blocks the main thread.
    t.h.accessibility = false;
    t.c->send(HelperMessage{HelperMessage::SmartSelect{command}});
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.template all<HelperMessage::SmartSelectResult>().size() == 4; }));
    const auto last = t.c->state().all<HelperMessage::SmartSelectResult>().back().result;
    EXPECT_EQ(last.method, SmartSelectResult::Method::none);
    EXPECT_EQ(last.appName, "");
    EXPECT_EQ(last.detail, "Allow Accessibility for Quorvantel Helper.");
    EXPECT_EQ(t.h.selector->state.copy().calls.back(), "selectByOCR@user");

    // Window commands run on the main thread; the controller's answers come back as messages.
    t.c->send(HelperMessage{HelperMessage::WindowCommand{HelperWindowCommand{HelperWindowCommand::Tile{WindowTileAction::left}}}});
    t.c->send(HelperMessage{HelperMessage::WindowCommand{HelperWindowCommand{HelperWindowCommand::Tile{WindowTileAction::restore}}}});
    t.c->send(HelperMessage{HelperMessage::WindowCommand{HelperWindowCommand{HelperWindowCommand::SelectionQuery{}}}});
    t.c->send(HelperMessage{HelperMessage::WindowCommand{
        HelperWindowCommand{HelperWindowCommand::MoveTo{std::numeric_limits<double>::quiet_NaN(), 1}}}});
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.template all<HelperMessage::SelectionInfo>().empty(); }));
    auto controller = t.h.made.copy().controllers.at(0);
    ASSERT_TRUE(controller->state.waitFor([](const auto& s) { return s.commands.size() == 3; }));
    EXPECT_TRUE(controller->state.copy().allOnMain);
    // A change brings a refresh; a command left undone, a report of the window as it stands.
    auto tracker = t.h.made.copy().trackers.at(0);
    EXPECT_TRUE(tracker->state.waitFor([](const auto& s) { return s.refreshes == 1 && s.reports == 1; }));
    EXPECT_TRUE(tracker->state.copy().allOnMain);
}

TEST(Dispatch, InputReachesTheInjectorUnlessInjectionIsOff) {
    for (bool inject : {true, false}) {
        SCOPED_TRACE(inject);
        Streaming t(Harness::Encoders::fake, inject);
        t.connect();
        const HelperInputEvent move{HelperInputEvent::MouseMove{10, 20}};
        t.c->send(HelperMessage{HelperMessage::Input{move}});
        t.c->send(HelperMessage{HelperMessage::Input{HelperInputEvent{HelperInputEvent::MouseMove{std::numeric_limits<double>::infinity(), 0}}}});
        t.roundTrip();
        const auto injectors = t.h.made.copy().injectors;
        if (!inject) {
            EXPECT_TRUE(injectors.empty());
            continue;
        }
        ASSERT_EQ(injectors.size(), 1u);
        EXPECT_EQ(injectors[0]->state.copy().events, std::vector<HelperInputEvent>{move});
        ASSERT_FALSE(injectors[0]->state.copy().mappings.empty());
        EXPECT_EQ(injectors[0]->state.copy().mappings.back().videoSize, (Size{640, 360}));
    }
}

// Round-trip times that are no number of milliseconds are dropped; the link flag still counts.
TEST(Dispatch, LinkReportsWithUnusableTimesKeepNoTime) {
    struct Case {
        const char* what;
        float rtt;
        bool remote;
        std::optional<double> shown;
        const char* link;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"a time", 12.5f, false, 12.5, "local"},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), false, std::nullopt, "local"},
        {"infinite", inf, false, std::nullopt, "local"},
        {"negative", -3.0f, false, std::nullopt, "local"},
        {"not a number, remote", std::numeric_limits<float>::quiet_NaN(), true, std::nullopt, "remote"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        FakeSession t;
        t.h.start();
        t.connect();
        ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
        t.c->send(HelperMessage{HelperMessage::LinkReport{k.rtt, k.remote}});
        // The restart publishes a status showing what the report left.
        t.c->send(configureMessage());
        ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
        t.roundTrip(1);
        ASSERT_TRUE(t.h.waitMade([](const auto& m) { return m.statuses.size() >= 2; }));
        const auto status = t.h.made.copy().statuses.back();
        EXPECT_EQ(status.rttMs, k.shown);
        EXPECT_EQ(status.link, k.link);
    }
}

// The helper's own messages and the pairing messages, sent to it, are ignored: no answer, no end.
TEST(Dispatch, MessagesThatAreNotTheControllersAreIgnored) {
    FakeSession t;
    t.h.start();
    t.connect();
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty() && !s.permissions.empty(); }));
    using M = HelperMessage;
    const std::vector<HelperMessage> ignored = {
        M{M::ServerHello{}},       M{M::Video{}},           M{M::CursorImage{}},         M{M::CursorPosition{1, 2, true}},
        M{M::Pong{1, 2, 3}},       M{M::ServerStats{}},     M{M::WindowInfo{}},          M{M::HelperAddresses{"a", "b"}},
        M{M::SelectionInfo{}},     M{M::SmartSelectResult{}}, M{M::BigUIStatus{1, "x"}}, M{M::SmartContextResult{}},
        M{M::SmartPlanResult{}},   M{M::PermissionState{}}, M{M::PairHello{}},           M{M::PairWelcome{}},
        M{M::PairFailed{"no"}},
    };
    const auto before = t.c->state();
    for (const auto& message : ignored) t.c->send(message);
    t.roundTrip(900);
    const auto s = t.c->state();
    EXPECT_FALSE(s.closed);
    EXPECT_FALSE(s.bye);
    EXPECT_EQ(s.hellos.size(), before.hellos.size());
    EXPECT_EQ(s.permissions.size(), before.permissions.size());
    // Only pongs, statistics and video may have arrived since.
    for (std::size_t i = before.order.size(); i < s.order.size(); ++i) {
        const auto type = s.order[i];
        EXPECT_TRUE(type == M::Pong::typeCode || type == M::ServerStats::typeCode || type == M::Video::typeCode)
            << int(type);
    }
    const auto m = t.h.made.copy();
    EXPECT_EQ(m.encoders.size(), 1u);
    EXPECT_TRUE(m.injectors.at(0)->state.copy().events.empty());
    EXPECT_TRUE(m.planners.at(0)->state.copy().calls.empty());
    EXPECT_TRUE(m.actions.empty());
    EXPECT_TRUE(t.h.bigUI->state.copy().requests.empty());
}

// A controller's bye is not answered with one; it ends the session as the controller's own end.
// A key-frame request before any stream only costs a round trip.
TEST(Dispatch, AControllersByeGetsNoByeBack) {
    FakeSession t;
    t.h.start();
    t.connect(std::nullopt);
    t.c->send(HelperMessage{HelperMessage::RequestKeyframe{}});
    t.roundTrip(2);
    EXPECT_TRUE(t.c->state().videos.empty());
    t.c->send(clientHelloMessage(6));
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    t.c->send(HelperMessage{HelperMessage::Bye{"done"}});
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.closed; }));
    EXPECT_FALSE(t.c->state().bye);
    EXPECT_TRUE(t.h.bigUI->state.waitFor([](const auto& s) { return s.restores == 1; }));
    EXPECT_TRUE(t.h.bigUI->state.copy().scheduled.empty());
}
