/*
 * Runs a helper server in the test process and checks it from outside over real loopback sockets.
 * Each test builds a Harness, selects the fake encoders before start, and then acts as
 * controllers, bare TCP clients, a relay service or a separate peer process. Results are read back
 * from what the controller received, from the records the harness collects, and from the system
 * log or captured console. The server works on its own threads, so a test first waits for a
 * condition with waitFor, waitMade or eventually, and only then compares the details.
 */
#include "core/base/HostClock.hpp"
#include "core/transport/tests/TransportTestSupport.hpp"
#include "core/wire/HelperFrameDecoder.hpp"
#include "helper/server/ClientSession.hpp"
#include "helper/server/tests/SessionHarness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// Message type numbers as they appear in the controller's recorded order, used with indexOf and
// count.
constexpr std::uint8_t serverHelloType = 2, permissionStateType = 39;

// Gives the position of the first message of this type, so the order {2, 39} yields 0 for 2 and 1
// for 39. An absent type yields -1, which compares as earlier than any found one, so callers must
// first make sure that both types have arrived.
std::ptrdiff_t indexOf(const std::vector<std::uint8_t>& order, std::uint8_t type) {
    auto it = std::find(order.begin(), order.end(), type);
    return it == order.end() ? -1 : it - order.begin();
}

// A plain TCP connection to 127.0.0.x that never starts TLS; -1 when refused.
int rawConnect(const char* address, std::uint16_t port) {
    // Close-on-exec keeps the descriptor out of child processes, which would otherwise hold the
    // connection open after the test closes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    // Success only means that the kernel completed the TCP connection to a listening socket. It
    // says nothing about what the server then does with it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and must close it.
    return fd;
}

// True once any pong has been recorded, so it can only serve for the first ping on a controller: a
// second wait would be satisfied by the old pong.
bool pong(const TestController::State& s) { return !s.all<HelperMessage::Pong>().empty(); }

} // namespace

TEST(HelperServer, VersionSixGetsServerHelloThenPermissionStateAndPingIsAnswered) {
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.start();
    auto c = h.controller(TestController::defaultHello(6));
    // Both messages must be in before the order is compared, since indexOf returns -1 for a
    // missing one and front() needs a non-empty list.
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty() && !s.permissions.empty(); }));
    const auto s = c->state();
    EXPECT_LT(indexOf(s.order, serverHelloType), indexOf(s.order, permissionStateType));
    const auto& hello = s.hellos.front();
    EXPECT_EQ(hello.protocolVersion, 6);
    EXPECT_EQ(hello.macName, "Test Mac");
    EXPECT_EQ(hello.helperID, h.identity.helperID);
    EXPECT_EQ(hello.displayWidth, 640);
    EXPECT_EQ(hello.displayHeight, 360);
    EXPECT_EQ(hello.videoWidth, 640u);
    EXPECT_EQ(hello.videoHeight, 360u);
    EXPECT_EQ(hello.codec, HelperVideoCodec::h264);
    EXPECT_EQ(hello.capture, "synthetic");
    EXPECT_EQ(s.permissions.front(), HelperPermissionState::allGranted());

    // The server shares this process and its clock, so the helper's time in the pong must fall
    // between a reading taken before the ping and one taken after the reply.
    const double before = HostClock::now();
    c->send(HelperMessage{HelperMessage::Ping{42, 1.25}});
    ASSERT_TRUE(c->waitFor(pong));
    const double after = HostClock::now();
    const auto p = c->state().all<HelperMessage::Pong>().front();
    EXPECT_EQ(p.id, 42u);
    // 1.25 has an exact binary form, so the echoed time can be compared for equality without a
    // tolerance.
    EXPECT_EQ(p.clientTime, 1.25);
    EXPECT_GE(p.helperTime, before);
    EXPECT_LE(p.helperTime, after);
}

TEST(HelperServer, VersionFiveGetsNoPermissionState) {
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.start();
    auto c = h.controller(TestController::defaultHello(5));
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    // A permission change is pushed to the session, and withheld from this client too.
    h.server->setPermissions(HelperPermissionState{true, false, false, false});
    // The pong is answered after everything the hello and the push queued.
    c->send(HelperMessage{HelperMessage::Ping{1, 0}});
    ASSERT_TRUE(c->waitFor(pong));
    EXPECT_TRUE(c->state().permissions.empty());
    // Looks for the raw type number as well as for a decoded permission state.
    EXPECT_EQ(c->state().count(permissionStateType), 0u);
}

TEST(HelperServer, ASecondClientTakesOverAndTheFirstIsToldWhy) {
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.start();
    auto first = h.controller();
    ASSERT_TRUE(first->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    // Taken while only the first client is connected, so the later +1 counts the takeover alone,
    // whatever the first connection added.
    const auto pendingBefore = h.bigUI->pending();
    auto second = h.controller();
    ASSERT_TRUE(second->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    // Waits for the goodbye and the close together. The goodbye is dereferenced next, so it must
    // be known to be present.
    ASSERT_TRUE(first->waitFor([](const auto& s) { return s.bye.has_value() && s.closed; }));
    EXPECT_EQ(*first->state().bye, "Another iPad connected");
    // The new connection cancelled any pending restore; the replaced session restores nothing.
    EXPECT_EQ(h.bigUI->pending(), pendingBefore + 1);
    EXPECT_EQ(h.bigUI->state.copy().restores, 0);
    EXPECT_TRUE(h.bigUI->state.copy().scheduled.empty());
    // The replaced session's close published no idle record: the new session is current.
    ASSERT_TRUE(eventually([&] {
        auto session = h.server->currentSession();
        return session && !session->closed();
    }));
    // "none" is the capture value of an idle record. All records so far are scanned, because an
    // idle one in the middle would be hidden by a later record from the new session.
    for (const auto& status : h.made.copy().statuses) EXPECT_NE(status.capture, "none");
    second->send(HelperMessage{HelperMessage::Ping{9, 0}});
    EXPECT_TRUE(second->waitFor(pong));
}

TEST(HelperServer, AConnectionThatNeverFinishesItsHandshakeReplacesNothing) {
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.start();
    auto c = h.controller();
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));

    // A bare TCP connection, one that sends garbage, and a TLS client with the wrong key.
    const int silent = rawConnect("127.0.0.1", h.port);
    const int noisy = rawConnect("127.0.0.1", h.port);
    ASSERT_GE(silent, 0);
    ASSERT_GE(noisy, 0);
    // The request is 14 characters plus two CRLF pairs, 18 bytes in all. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the test
    // program.
    ASSERT_EQ(::send(noisy, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    TestController::Options wrong;
    wrong.port = h.port;
    // A freshly made key differs from the harness's own, so this client speaks proper TLS and
    // fails on the key alone.
    wrong.key = HelperPairing::makeKey();
    wrong.hello = TestController::defaultHello();
    TestController intruder(wrong);
    intruder.connect();
    EXPECT_TRUE(intruder.waitFor([](const auto& s) { return s.closed; }));
    // A controller becomes ready before any hello is exchanged, so a false value here shows that
    // the handshake itself did not complete.
    EXPECT_FALSE(intruder.state().ready);

    // The session goes on: a ping round trip after all of them, no bye, the same session.
    c->send(HelperMessage{HelperMessage::Ping{5, 0}});
    ASSERT_TRUE(c->waitFor(pong));
    EXPECT_FALSE(c->state().bye);
    EXPECT_FALSE(c->state().closed);
    // A replaced or restarted session would have sent another hello, so a count of one shows that
    // it is still the first session.
    EXPECT_EQ(c->state().hellos.size(), 1u);
    ::close(silent);
    ::close(noisy);
}

TEST(HelperServer, StopSaysHelperStoppedAndRestoresBigUIAtOnce) {
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.start();
    auto c = h.controller();
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    h.server->stop();
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.bye.has_value(); }));
    EXPECT_EQ(*c->state().bye, "Helper stopped");
    // Stopping restores immediately, unlike a takeover, which leaves the restore count at zero.
    EXPECT_TRUE(h.bigUI->state.waitFor([](const auto& s) { return s.restores == 1; }));
    EXPECT_TRUE(c->waitFor([](const auto& s) { return s.closed; }));
    // The owner hears that nobody is connected any more, as after any other end.
    EXPECT_TRUE(h.waitMade([](const auto& m) { return !m.statuses.empty() && m.statuses.back() == HelperServer::Status::idle(); }));
    EXPECT_FALSE(h.server->currentSession());
}

TEST(HelperServer, TheRelayTargetListensOnLoopbackOnlyAndMakesRemoteSessions) {
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.start();
    const auto relayPort = h.server->relayTargetPort();
    // A port of 0 means that there is no relay target, as after a failed start or a broken relay
    // listener.
    ASSERT_NE(relayPort, 0);
    EXPECT_NE(relayPort, h.port);
    EXPECT_FALSE(h.server->relayProblem());
    // 127.0.0.2 reaches every wildcard listener but none bound to 127.0.0.1.
    const int wildcard = rawConnect("127.0.0.2", h.port);
    EXPECT_GE(wildcard, 0);
    EXPECT_EQ(rawConnect("127.0.0.2", relayPort), -1);
    // The expectation above does not end the test on failure, so the descriptor may still be -1
    // here.
    if (wildcard >= 0) ::close(wildcard);

    auto c = h.controller(TestController::defaultHello(), false, relayPort);
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    ASSERT_TRUE(h.waitMade([](const auto& m) { return !m.statuses.empty(); }));
    // The session is labelled by the listener it came in through: "remote" for the relay port,
    // while a controller on the ordinary port gets "local" in the next test.
    EXPECT_EQ(h.made.copy().statuses.back().link, "remote");
}

TEST(HelperServer, StatusRecordsNameTheDeviceAndEndIdle) {
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.start();
    // A configure before any hello starts a stream for "device".
    auto c = h.controller(std::nullopt);
    // With no hello sent there is no server hello to wait for, so readiness is the signal that
    // messages can go out.
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.ready; }));
    c->send(HelperMessage{HelperMessage::Configure{0, 0, 30}});
    ASSERT_TRUE(h.waitMade([](const auto& m) { return !m.statuses.empty(); }));
    auto first = h.made.copy().statuses.front();
    EXPECT_EQ(first.clientName, std::optional<std::string>("device"));
    EXPECT_EQ(first.capture, "synthetic");
    EXPECT_EQ(first.codec, "H.264");
    // The two escaped bytes are the UTF-8 multiplication sign. The literal is split because a hex
    // escape takes in all the hex digits that follow, so "360" would otherwise become part of it.
    EXPECT_EQ(first.videoSize, "640\xC3\x97" "360");
    EXPECT_EQ(first.link, "local");
    EXPECT_EQ(first.bitrate, 8'000'000);
    // No round-trip time is known until the controller sends a link report.
    EXPECT_FALSE(first.rttMs);

    // The hello arrives while the stream is already running. It offers only HEVC, so the codec in
    // the status must move from H.264 to HEVC, and the name from "device" to the one in the hello.
    c->send(HelperMessage{HelperMessage::ClientHello{TestController::defaultHello(6, {HelperVideoCodec::hevc})}});
    c->send(HelperMessage{HelperMessage::LinkReport{25, false}});
    ASSERT_TRUE(h.waitMade([](const auto& m) {
        // The name comes from the hello and the 25 ms from the link report. They may show up in
        // separate records, so the wait is for a last record that has both.
        return !m.statuses.empty() && m.statuses.back().clientName == std::optional<std::string>("Test iPad") &&
               m.statuses.back().rttMs == std::optional<double>(25);
    }));
    EXPECT_EQ(h.made.copy().statuses.back().codec, "HEVC");

    c->send(HelperMessage{HelperMessage::Bye{"done"}});
    ASSERT_TRUE(h.waitMade([](const auto& m) { return m.statuses.back().capture == "none"; }));
    EXPECT_EQ(h.made.copy().statuses.back(), HelperServer::Status::idle());
    // The comparison above would hold whatever idle() contained, so its fields are checked one by
    // one as well.
    const auto idle = HelperServer::Status::idle();
    EXPECT_FALSE(idle.clientName);
    EXPECT_EQ(idle.fps, 0);
    EXPECT_EQ(idle.bitrate, 0);
    EXPECT_TRUE(idle.codec.empty() && idle.videoSize.empty() && idle.link.empty());
    EXPECT_FALSE(idle.rttMs);
}

TEST(HelperServer, CloudOffersAreBridgedIntoTheRelayTarget) {
    ConsoleCapture console; // outlives the server, whose threads read the console flag
    Harness h;
    // The test keeps its own reference, so it can still see whether the connection was cancelled
    // after the server has let go of it.
    auto connection = std::make_shared<FakeRelayConnection>();
    // Stands in for the relay service: the session id "bad" is refused, and any other offer gets
    // the shared fake connection.
    h.dialer->answer = [&](const RelaySessionOffer& offer) -> RelayDialer::Result {
        if (offer.sid == "bad") return RelayError::relayRefused("busy");
        return RelayLink{connection, {7, 7}};
    };
    h.encoders = Harness::Encoders::fake;
    h.start();
    h.server->bridgeCloudSession(RelaySessionOffer{"bad", "t", {"r1", "relay.example", 443}});
    // Read with no wait, which relies on the fake dialer answering inside the bridgeCloudSession
    // call.
    EXPECT_TRUE(console.contains("cloud relay: dial failed for bad: relayRefused(\"busy\")"));
    h.server->bridgeCloudSession(RelaySessionOffer{"s1", "t", {"r1", "relay.example", 443}});
    EXPECT_EQ(h.dialer->lastTimeout.load(), 35.0);
    EXPECT_TRUE(h.dialer->systemTrust.load());
    EXPECT_TRUE(console.contains("cloud relay: session s1 bridged via relay.example"));
    // One and not two: the refused dial for "bad" left no bridge behind.
    EXPECT_EQ(h.server->cloudBridgeCount(), 1u);
    h.server->stop();
    // The count, the cancellation and the log line are read straight after stop, so stop must have
    // torn the bridge down before it returns.
    EXPECT_EQ(h.server->cloudBridgeCount(), 0u);
    EXPECT_TRUE(connection->cancelled.load());
    EXPECT_TRUE(console.contains("cloud relay: session s1 closed"));
}

TEST(HelperServer, AtMostFourCloudOffersAreDialledOrBridgedAtOnce) {
    Harness h;
    ConsoleCapture console;
    h.dialer->answer = [](const RelaySessionOffer&) -> RelayDialer::Result {
        return RelayLink{std::make_shared<FakeRelayConnection>(), {}};
    };
    h.encoders = Harness::Encoders::fake;
    h.start();
    // This offer is answered at once and stays bridged, so it holds one of the four places for the
    // rest of the test.
    h.server->bridgeCloudSession(RelaySessionOffer{"b1", "t", {"r", "relay.example", 443}});
    EXPECT_EQ(h.server->cloudBridgeCount(), 1u);
    // From here the dialer stores each completion in held instead of running it, which keeps the
    // dials unfinished.
    h.dialer->hold = true;
    for (const char* sid : {"d2", "d3", "d4", "d5"}) h.server->bridgeCloudSession(RelaySessionOffer{sid, "t", {"r", "relay.example", 443}});
    // The bridged b1 and the dials d2, d3 and d4 fill the four places, so d5 is turned away before
    // it reaches the dialer and held stays at three.
    EXPECT_EQ(h.dialer->held.size(), 3u);
    EXPECT_TRUE(console.contains("cloud relay: offer d5 refused: too many relayed sessions"));
    // A finished dial makes room again.
    auto [offer, completion] = std::move(h.dialer->held.front());
    // Failing d2 frees its place. Its entry was moved from but not erased, so held still has three
    // elements and d6 makes it four, while the places in use are b1, d3, d4 and d6.
    completion(RelayError::timeout());
    EXPECT_TRUE(console.contains("cloud relay: dial failed for d2: timeout"));
    h.server->bridgeCloudSession(RelaySessionOffer{"d6", "t", {"r", "relay.example", 443}});
    EXPECT_EQ(h.dialer->held.size(), 4u);
    h.dialer->hold = false;
    // Starts at 1 because the completion at index 0 was moved out and has already run.
    for (std::size_t i = 1; i < h.dialer->held.size(); ++i) h.dialer->held[i].second(RelayError::timeout());

    // A dialer may keep its completions after they ran (this one does): they must not keep the
    // server's services, which hold the dialer, alive in a cycle once the server is gone.
    std::weak_ptr<const StreamingServices> services = h.server->services();
    h.server->stop();
    // An empty task run synchronously returns only once the queue has reached it, so the server is
    // not released ahead of work already waiting there.
    h.server->queue()->runSync([] {});
    h.server.reset();
    // The weak pointer expires only when the last owner lets go, so a completion that still kept
    // the services alive would make this time out.
    EXPECT_TRUE(eventually([&] { return services.expired(); }));
}

TEST(HelperServer, AListenerThatCannotStartFailsTheStart) {
    Harness first;
    first.encoders = Harness::Encoders::fake;
    first.start();
    // The first server stays alive and holds the port, so the second one's start must fail when it
    // tries to listen there.
    auto second = HelperServer::make(first.identity, HelperOptions{}, "Other", first.services());
    EXPECT_ANY_THROW(second->start(first.port, false));
    EXPECT_EQ(second->relayTargetPort(), 0);
    // Stopping must also work on a server whose start threw.
    second->stop();
}

namespace {

// Shuts down the listening socket bound to the port, so its pending accept fails for real.
bool breakListener(std::uint16_t port) {
    // The server runs in this process, so its listening socket is in the same descriptor table.
    // The search begins after the three standard streams.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // Fails for unused numbers and for descriptors that are not sockets, which are passed
        // over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        // Stays 0 for other address families, such as local sockets, and so cannot match a real
        // port.
        std::uint16_t bound = 0;
        if (address.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        if (address.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
        int listening = 0;
        socklen_t size = sizeof listening;
        // Accepted connections have the same local port as their listener, so the port alone is
        // not enough: the socket must also be in the listening state.
        if (bound != port || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        // On Linux this makes accept fail with EINVAL, the error the test expects. The descriptor
        // stays open and belongs to the server, so its number cannot be reused underneath it.
        return ::shutdown(fd, SHUT_RD) == 0;
    }
    return false;
}

} // namespace

// A session listener that fails while running is logged and reported to the owner on the
// server's queue; a failing relay target becomes the relay problem and takes no more offers.
TEST(HelperServer, ListenerFailuresAreLoggedAndReported) {
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.start();
    ASSERT_TRUE(breakListener(h.port));
    ASSERT_TRUE(h.waitMade([](const auto& m) { return !m.listenerFailures.empty(); }));
    const auto made = h.made.copy();
    ASSERT_EQ(made.listenerFailures.size(), 1u);
    EXPECT_EQ(made.listenerFailures[0], NetworkError::posix(EINVAL));
    // The harness sets this flag if the failure is reported anywhere but on the server's queue.
    EXPECT_FALSE(made.listenerFailureOffQueue);
    const auto entries = h.systemLog->entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
        return e.category == "Server" && e.message == "listener failed: " + NetworkError::posix(EINVAL).description();
    }));

    const auto relayPort = h.server->relayTargetPort();
    ASSERT_NE(relayPort, 0);
    ASSERT_TRUE(breakListener(relayPort));
    ASSERT_TRUE(eventually([&] { return h.server->relayProblem().has_value(); }));
    EXPECT_EQ(*h.server->relayProblem(), "relay: " + NetworkError::posix(EINVAL).description());
    EXPECT_EQ(h.server->relayTargetPort(), 0);
    // Still one: the relay target's failure shows up as the relay problem and is not reported as a
    // failure of the session listener.
    EXPECT_EQ(h.made.copy().listenerFailures.size(), 1u);
}

// A flood of refused handshakes leaves one summary line in the system log, without key material.
TEST(HelperServer, RefusedHandshakesLeaveOneSummaryInTheSystemLog) {
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.start();
    for (int i = 0; i < 40; ++i) {
        const int fd = rawConnect("127.0.0.9", h.port);
        ASSERT_GE(fd, 0);
        const char junk[] = "GET / HTTP/1.0\r\n\r\n";
        ::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
        char scratch[256];
        // Reads until the server ends the connection, so each refusal has taken place before the
        // next attempt begins.
        while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
        }
        ::close(fd);
    }
    // A proper client must still get in after the flood, and its handshake must not be counted
    // among the 40.
    auto c = h.controller();
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    h.server->stop();
    ASSERT_TRUE(eventually([&] {
        const auto entries = h.systemLog->entries();
        return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.category == "Server"; });
    }));
    std::vector<std::string> lines;
    for (const auto& e : h.systemLog->entries())
        if (e.category == "Server") lines.push_back(e.message);
    // Exactly one entry also means that neither the good connection nor the stop wrote a Server
    // line of its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "40 handshakes refused in the last 60 s: 40 not a valid handshake; busiest peer 127.0.0.1 (40)");
    const auto psk = HelperPairing::sessionPSK(h.identity.key);
    // Both the pairing key and the session key derived from it are searched for, as hex text and
    // as raw bytes.
    for (const auto& secret : {Bytes(h.identity.key.begin(), h.identity.key.end()), Bytes(psk.begin(), psk.end())}) {
        std::string hex;
        // Writes the high four bits and then the low four, so 0xA7 becomes "a7".
        for (auto b : secret) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        EXPECT_EQ(lines[0].find(hex), std::string::npos);
        EXPECT_EQ(lines[0].find(std::string(secret.begin(), secret.end())), std::string::npos);
    }
}

// A controller that sends bad input is closed at once, and the console (with --log) and the
// system log say why in one line: the kind of error and the frame's length, never its bytes.
TEST(HelperServer, BadInputClosesTheSessionWithItsReasonLogged) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(34);
    Bytes noise(4096);
    for (auto& byte : noise) byte = std::uint8_t(random());
    // The noise's first four bytes are read as a length over the limit.
    noise[0] = 0xC3;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string line;
    };
    // The first four bytes are a big-endian length that does not count itself: 3 covers the type
    // byte 0xEE and the two letters. 0x04000001 is 67108865, one more than 64 MiB. The line for
    // the noise is computed from its own first four bytes in the same way.
    const std::vector<Case> cases = {
        {"empty frame", {0, 0, 0, 0}, "rejected a frame (empty frame, length 0); closing"},
        {"unknown message type", {0, 0, 0, 3, 0xEE, 'h', 'i'}, "rejected a frame (unknown message type, length 3); closing"},
        {"frame over the size limit", {0x04, 0, 0, 1}, "rejected a frame (frame over the size limit, length 67108865); closing"},
        {"random bytes", noise,
         "rejected a frame (frame over the size limit, length " +
             std::to_string(std::uint32_t(noise[0]) << 24 | std::uint32_t(noise[1]) << 16 | std::uint32_t(noise[2]) << 8 |
                            noise[3]) +
             "); closing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Console and harness are new for each case, so the counts below cover one session only.
        // The console is declared first and therefore outlives the server.
        ConsoleCapture console;
        Harness h;
        h.encoders = Harness::Encoders::fake;
        h.start();
        const auto psk = HelperPairing::sessionPSK(h.identity.key);
        // The peer uses the right session key, so it passes the handshake and its bytes get as far
        // as the frame decoder.
        test::PeerProcess peer(test::sClient(h.port, Bytes(psk.begin(), psk.end()), test::sessionSuite));
        auto hello = HelperProtocol::frame(HelperMessage{HelperMessage::ClientHello{TestController::defaultHello()}});
        // The bad bytes follow a valid hello in a single write, so the server has to take the good
        // frame first and then judge what remains.
        hello.insert(hello.end(), c.bytes.begin(), c.bytes.end());
        peer.write(hello);
        ASSERT_TRUE(eventually([&] { return console.contains("] Session closed \n"); })) << console.text();
        EXPECT_TRUE(peer.waitForExit()) << "the peer saw no end";
        const auto text = console.text();
        EXPECT_NE(text.find("] Session " + c.line + "\n"), std::string::npos) << text;
        // The reason comes before the close, once.
        EXPECT_LT(text.find(c.line), text.find("] Session closed \n")) << text;
        EXPECT_EQ(console.count(c.line), 1u) << text;
        std::vector<std::string> logged;
        for (const auto& e : h.systemLog->entries())
            if (e.category == "Session") logged.push_back(e.message);
        // Comparing the whole list shows that the reason is the only Session entry in the system
        // log.
        EXPECT_EQ(logged, std::vector<std::string>{c.line});
    }
}
