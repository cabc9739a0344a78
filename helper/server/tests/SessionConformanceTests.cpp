// What a controller sees of a session, message by message and line by line: the messages that
// answer each of its own, the statistics, the status records and the console.
#include "helper/server/ClientSession.hpp"
#include "helper/server/tests/SessionHarness.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

constexpr std::uint8_t serverHelloType = 2, permissionStateType = 39;

HelperMessage hello(std::uint16_t version, std::vector<HelperVideoCodec> codecs = {HelperVideoCodec::h264}) {
    return HelperMessage{HelperMessage::ClientHello{TestController::defaultHello(version, std::move(codecs))}};
}

HelperMessage configure() { return HelperMessage{HelperMessage::Configure{0, 0, 0}}; }

std::vector<std::uint8_t> only(const std::vector<std::uint8_t>& order, std::initializer_list<std::uint8_t> types) {
    std::vector<std::uint8_t> out;
    for (auto t : order)
        if (std::find(types.begin(), types.end(), t) != types.end()) out.push_back(t);
    return out;
}

bool pongWithId(const TestController::State& s, std::uint32_t id) {
    for (const auto& p : s.all<HelperMessage::Pong>())
        if (p.id == id) return true;
    return false;
}

// Everything the helper queued for the messages before it has gone out once this pong is back.
void roundTrip(TestController& c, std::uint32_t id) {
    c.send(HelperMessage{HelperMessage::Ping{id, 0}});
    ASSERT_TRUE(c.waitFor([id](const auto& s) { return pongWithId(s, id); }));
}

// Some containers run without IPv6; ::1 is then left out.
bool ipv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    return ok;
}

struct Session {
    Harness h;
    std::unique_ptr<TestController> c;

    Session() {
        h.sources = Harness::Sources::fake;
        h.encoders = Harness::Encoders::fake;
    }
    void connect(std::optional<HelperClientHello> first = TestController::defaultHello(), bool viaRelay = false) {
        c = h.controller(std::move(first), false, viaRelay ? h.server->relayTargetPort() : 0);
        ASSERT_TRUE(c->waitFor([](const auto& s) { return s.ready; }));
    }
};

} // namespace

// serverHello answers every hello and configure; permissionState follows it only once a hello of
// version 6 or later has arrived.
TEST(SessionConformance, EachStartSaysHelloAndTellsPermissionsToVersionSixAndLater) {
    struct Case {
        const char* what;
        std::vector<HelperMessage> sent; // one at a time, each after the previous one's serverHello
        std::vector<std::uint8_t> expected;
    };
    const std::uint8_t H = serverHelloType, P = permissionStateType;
    const Case cases[] = {
        {"version 6", {hello(6)}, {H, P}},
        {"a later version", {hello(7)}, {H, P}},
        {"version 5", {hello(5)}, {H}},
        {"version 1", {hello(1)}, {H}},
        {"configure before any hello", {configure()}, {H}},
        {"configure after a version-6 hello", {hello(6), configure()}, {H, P, H, P}},
        {"configure after a version-5 hello", {hello(5), configure()}, {H, H}},
        {"a version-6 hello after a version-5 one", {hello(5), hello(6)}, {H, H, P}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Session t;
        t.h.start();
        t.connect(std::nullopt);
        std::size_t hellos = 0;
        for (const auto& message : k.sent) {
            t.c->send(message);
            ++hellos;
            ASSERT_TRUE(t.c->waitFor([&](const auto& s) { return s.hellos.size() == hellos; }));
        }
        const auto wantedPermissions = std::size_t(std::count(k.expected.begin(), k.expected.end(), P));
        ASSERT_TRUE(t.c->waitFor([&](const auto& s) { return s.permissions.size() == wantedPermissions; }));
        roundTrip(*t.c, 500);
        const auto s = t.c->state();
        ASSERT_FALSE(s.order.empty());
        EXPECT_EQ(s.order.front(), H) << "nothing comes before the first serverHello";
        EXPECT_EQ(only(s.order, {H, P}), k.expected);
        EXPECT_FALSE(s.bye);
    }
}

// The first codec of the hello's list is the stream's; an empty list means H.264.
TEST(SessionConformance, TheHellosFirstCodecIsStreamed) {
    struct Case {
        std::vector<HelperVideoCodec> offered;
        HelperVideoCodec streamed;
        const char* shown;
    };
    using C = HelperVideoCodec;
    const Case cases[] = {
        {{C::hevc, C::h264}, C::hevc, "HEVC"},
        {{C::h264, C::hevc}, C::h264, "H.264"},
        {{C::hevc}, C::hevc, "HEVC"},
        {{}, C::h264, "H.264"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.shown);
        Session t;
        t.h.start();
        t.connect(TestController::defaultHello(6, k.offered));
        ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
        EXPECT_EQ(t.c->state().hellos.front().codec, k.streamed);
        ASSERT_TRUE(t.h.waitMade([](const auto& m) { return !m.sources.empty() && !m.statuses.empty(); }));
        EXPECT_EQ(std::get<0>(t.h.made.copy().encoderSettings.back()), k.streamed);
        EXPECT_EQ(t.h.made.copy().statuses.back().codec, k.shown);

        // Video messages carry the stream's codec and size, numbered from 1.
        auto source = t.h.source(0);
        ASSERT_TRUE(eventually([&] { return source->started.load(); }));
        source->emit(std::make_shared<PixelBuffer>(PixelFormat::i420, 64, 36), 1.0);
        ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.videos.empty(); }));
        const auto video = t.c->state().videos.front();
        EXPECT_EQ(video.codec, k.streamed);
        EXPECT_EQ(video.frameNumber, 1u);
        EXPECT_EQ(video.width, 640u);
        EXPECT_EQ(video.height, 360u);
        EXPECT_TRUE(video.isKeyframe);
    }
}

// Every fourth 0.25 s tick sends serverStats; with no frames and no drops the bitrate climbs by
// the profile's step each second, and the status published with it shows the same figures.
TEST(SessionConformance, ServerStatsClimbTheProfileAndMatchTheStatus) {
    struct Case {
        const char* what;
        bool viaRelay;
        std::vector<std::uint32_t> bitrates;
        const char* link;
    };
    const Case cases[] = {
        {"local", false, {9'000'000, 10'000'000, 11'000'000}, "local"},
        {"remote", true, {2'800'000, 3'100'000, 3'400'000}, "remote"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Session t;
        t.h.start();
        t.connect(TestController::defaultHello(), k.viaRelay);
        ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.template all<HelperMessage::ServerStats>().size() >= 3; }));
        const auto stats = t.c->state().all<HelperMessage::ServerStats>();
        for (std::size_t i = 0; i < k.bitrates.size(); ++i) {
            EXPECT_EQ(stats[i].bitrate, k.bitrates[i]) << i;
            EXPECT_EQ(stats[i].fps, 0.0f);
            EXPECT_EQ(stats[i].encodeMs, 4.0f); // the fake encoder's last duration, 4 ms
        }
        // The new bitrate reached the encoder.
        ASSERT_TRUE(t.h.waitMade([](const auto& m) {
            int fromTicks = 0;
            for (const auto& s : m.statuses) fromTicks += s.encodeMs == 4.0;
            return fromTicks >= 3;
        }));
        const auto bitrates = t.h.encoder(0)->state.copy().bitrates;
        EXPECT_NE(std::find(bitrates.begin(), bitrates.end(), int(k.bitrates[0])), bitrates.end());

        std::vector<HelperServer::Status> fromTicks;
        const auto m = t.h.made.copy();
        for (const auto& s : m.statuses)
            if (s.encodeMs == 4.0) fromTicks.push_back(s);
        // The status of the announcement comes first, with no frames and no encode time yet.
        EXPECT_EQ(m.statuses.front().fps, 0);
        EXPECT_EQ(m.statuses.front().encodeMs, 0);
        for (std::size_t i = 0; i < k.bitrates.size(); ++i) {
            const auto& s = fromTicks.at(i);
            EXPECT_EQ(s.bitrate, std::int64_t(k.bitrates[i]));
            EXPECT_EQ(s.fps, 0);
            EXPECT_EQ(s.clientName, std::optional<std::string>("Test iPad"));
            EXPECT_EQ(s.capture, "synthetic");
            EXPECT_EQ(s.codec, "H.264");
            EXPECT_EQ(s.videoSize, "640\xC3\x97" "360");
            EXPECT_EQ(s.link, k.link);
            EXPECT_FALSE(s.rttMs);
        }
    }
}

// Round-trip times that are no number of milliseconds are dropped; the link flag still counts.
TEST(SessionConformance, LinkReportsWithUnusableTimesKeepNoTime) {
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
        Session t;
        t.h.start();
        t.connect();
        ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
        t.c->send(HelperMessage{HelperMessage::LinkReport{k.rtt, k.remote}});
        // The restart publishes a status showing what the report left.
        t.c->send(configure());
        ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
        roundTrip(*t.c, 1);
        ASSERT_TRUE(t.h.waitMade([](const auto& m) { return m.statuses.size() >= 2; }));
        const auto status = t.h.made.copy().statuses.back();
        EXPECT_EQ(status.rttMs, k.shown);
        EXPECT_EQ(status.link, k.link);
    }
}

// The helper's own messages and the pairing messages, sent to it, are ignored: no answer, no end.
TEST(SessionConformance, MessagesThatAreNotTheControllersAreIgnored) {
    Session t;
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
    roundTrip(*t.c, 900);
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
TEST(SessionConformance, AControllersByeGetsNoByeBack) {
    Session t;
    t.h.start();
    t.connect(std::nullopt);
    t.c->send(HelperMessage{HelperMessage::RequestKeyframe{}});
    roundTrip(*t.c, 2);
    EXPECT_TRUE(t.c->state().videos.empty());
    t.c->send(hello(6));
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    t.c->send(HelperMessage{HelperMessage::Bye{"done"}});
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.closed; }));
    EXPECT_FALSE(t.c->state().bye);
    EXPECT_TRUE(t.h.bigUI->state.waitFor([](const auto& s) { return s.restores == 1; }));
    EXPECT_TRUE(t.h.bigUI->state.copy().scheduled.empty());
}

// A grant of Screen Recording while on the test pattern: the new state first, then the restart
// on the screen with its own serverHello and state.
TEST(SessionConformance, AScreenRecordingGrantTellsTheStateBeforeTheRestart) {
    Session t;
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
    roundTrip(*t.c, 3);
    const auto s = t.c->state();
    const std::uint8_t H = serverHelloType, P = permissionStateType;
    EXPECT_EQ(only(s.order, {H, P}), (std::vector<std::uint8_t>{H, P, P, H, P}));
    EXPECT_EQ(s.permissions, (std::vector<HelperPermissionState>{denied, HelperPermissionState::allGranted(),
                                                                  HelperPermissionState::allGranted()}));
    EXPECT_EQ(s.hellos[0].capture, "synthetic");
    EXPECT_EQ(s.hellos[1].capture, "screen");
}

// The console of a relayed session whose screen capture fails, without --log-input.
TEST(SessionConformance, ConsoleLinesOfARelayedSessionWithFailingCapture) {
    ConsoleCapture console;
    Session t;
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
    roundTrip(*t.c, 4);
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

// Controllers on the local network are local links whichever address family they come by.
TEST(SessionConformance, LoopbackControllersOfBothFamiliesAreLocal) {
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (ipv6Loopback()) hosts.push_back("::1");
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        ConsoleCapture console;
        Session t;
        t.h.display = DisplayDescription{{0, 0}, {3840, 2160}, {3840, 2160}};
        t.h.start();
        TestController::Options o;
        o.host = host;
        o.port = t.h.port;
        o.key = t.h.identity.key;
        o.hello = TestController::defaultHello();
        o.decode = false;
        TestController c(o);
        c.connect();
        ASSERT_TRUE(c.waitFor([](const auto& s) { return !s.hellos.empty(); }));
        // The local cap, not the remote one.
        EXPECT_EQ(c.state().hellos.front().videoWidth, 2560u);
        ASSERT_TRUE(t.h.waitMade([](const auto& m) { return !m.statuses.empty(); }));
        EXPECT_EQ(t.h.made.copy().statuses.front().link, "local");
        const auto text = console.text();
        const auto at = text.find("] Connection from ");
        ASSERT_NE(at, std::string::npos) << text;
        const auto end = text.find('\n', at);
        EXPECT_TRUE(text.substr(at, end - at).ends_with(" (local)")) << text;
        EXPECT_EQ(text.find(" via Tailscale relay"), std::string::npos) << text;
    }
}

// The hello tells the display in points; the video is fitted to its pixels; input is mapped
// between the two.
TEST(SessionConformance, VideoPixelsAreMappedToDisplayPoints) {
    Session t;
    t.h.display = DisplayDescription{{100, 50}, {1440, 900}, {2880, 1800}};
    t.h.start();
    t.connect(TestController::defaultHello(6, {HelperVideoCodec::h264}, 1280, 0));
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    const auto hello = t.c->state().hellos.front();
    EXPECT_EQ(hello.displayWidth, 1440);
    EXPECT_EQ(hello.displayHeight, 900);
    EXPECT_EQ(hello.videoWidth, 1280u);
    EXPECT_EQ(hello.videoHeight, 800u);
    ASSERT_TRUE(t.h.waitMade([](const auto& m) { return !m.injectors.empty(); }));
    const auto mappings = t.h.made.copy().injectors[0]->state.copy().mappings;
    ASSERT_FALSE(mappings.empty());
    EXPECT_EQ(mappings.back(), (HelperDisplayMapping{{1280, 800}, {100, 50}, {1440, 900}}));
    EXPECT_EQ(t.h.made.copy().statuses.front().videoSize, "1280\xC3\x97" "800");
}
