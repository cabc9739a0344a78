/*
 * Tests pairing end to end over loopback TCP: a server holding a six-digit code hands a 32-byte
 * key to a client that proves it knows the same code, and reports successes and wrong codes to its
 * owner. The same server is driven by the real client, by a hand-driven connection, by raw sockets
 * and by an openssl process that exchanges hand-built frames. The client is in turn run against
 * fake helpers that stay silent, close, reset or seal for another code. Callbacks arrive on other
 * threads, so results are collected under locks and polled; a check that nothing happened first
 * drains the server's queue.
 */
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperListener.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperPairingServer.hpp"
#include "core/transport/tests/PairingReference.hpp"
#include "core/transport/tests/TestHex.hpp"
#include "core/transport/tests/TransportTestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <atomic>
#include <iostream>

using namespace veltrik;
using namespace std::chrono_literals;
using veltrik::test::toHex;
using veltrik::test::bytesOf;
using veltrik::test::bytesText;
using veltrik::test::chachaOpen;
using veltrik::test::counting;
using veltrik::test::PeerProcess;
using veltrik::test::plainBytes;
using veltrik::test::wrappingKey;
using veltrik::test::x25519;
using veltrik::test::x25519Public;

namespace {

// The machine is shared and may be slow: waits are long, and a pass never waits this long.
constexpr auto patience = 30s;
// In seconds, since the client takes its timeout as a double. It is as long as the server-side
// waits, so only the test that wants a timeout, passing 0.3, should ever see one.
constexpr double clientTimeout = 30;

// Polls from the calling thread every 5 ms, so the condition must take whatever lock guards the
// state it reads. It runs many times, so side effects in it must bear repeating.
template <class Condition>
bool eventually(Condition&& condition) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        // Checked once more after the deadline, because the thread may have slept past it while
        // the condition came true.
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Kept as text: a number would lose the leading zero, and the code's bytes go into the key
// derivation. The nearest wrong code used below, 042918, differs only in its last digit.
const std::string code = "042917";
const std::string helperID = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
const std::string macName = "Test Desktop";

// Builds the same key at each call, so tests can compare against a fresh copy instead of sharing
// one.
SecretBytes testKey() {
    SecretBytes key(32);
    // 13 is odd, so the products stay distinct modulo 256 and no two of the 32 bytes are equal;
    // swapped or shifted bytes would show in a comparison. Byte 0 is 0x5a, byte 1 is 0x5a ^ 0x0d =
    // 0x57, and byte 20 is 0x5a ^ 0x104 cut to 0x5e.
    for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(0x5a ^ (i * 13));
    return key;
}

// What the owner of a pairing server hears.
struct Owner {
    // Guards the three vectors, which the server's callbacks fill while the test thread reads
    // them.
    std::mutex lock;
    std::vector<std::string> paired;
    // The running totals as the server reported them, so three wrong codes give 1, 2, 3 and a
    // skipped or repeated count is visible.
    std::vector<std::int64_t> failures;
    std::vector<std::chrono::steady_clock::time_point> failureTimes;

    // The callbacks keep a pointer to this object, so it must stay in place and outlive the
    // server's use of them. Attach before start(), or an early event could be missed.
    void attach(HelperPairingServer& server) {
        server.onPaired = [this](const std::string& name) {
            std::lock_guard l(lock);
            paired.push_back(name);
        };
        server.onFailedAttempt = [this](std::int64_t count) {
            std::lock_guard l(lock);
            failures.push_back(count);
            // Pushed under the same lock as the count, so entry i of both vectors describes the
            // same failure.
            failureTimes.push_back(std::chrono::steady_clock::now());
        };
    }
    // Returns a copy, so the caller can inspect it without holding the lock; the same goes for
    // failureCounts().
    std::vector<std::string> pairedNames() {
        std::lock_guard l(lock);
        return paired;
    }
    std::vector<std::int64_t> failureCounts() {
        std::lock_guard l(lock);
        return failures;
    }
};

// A running server together with its owner. Tests that need other callbacks build the server
// themselves instead.
struct Server {
    std::shared_ptr<HelperPairingServer> server;
    Owner owner;
    std::uint16_t port = 0;

    explicit Server(std::optional<HelperPairingServer::Backoff> backoff = HelperPairingServer::Backoff{}) {
        server = HelperPairingServer::make(code, testKey(), helperID, macName, backoff);
        owner.attach(*server);
        // Port 0 lets the system pick a free port, so tests can run side by side; start() returns
        // the one chosen.
        port = server->start(0, std::nullopt);
    }
    // Runs before the members are destroyed, so the server is told to stop while the owner its
    // callbacks point to still exists. A test may have stopped it already, so stop() has to accept
    // a second call.
    ~Server() { server->stop(); }
};

// Turns the client's exception into a value: an empty result means that pairing succeeded, so
// ASSERT_TRUE on it demands a failure. Exceptions of other types pass through and fail the test.
std::optional<HelperPairingError> pairingError(const std::string& withCode, std::uint16_t port,
                                               double timeout = clientTimeout, const std::string& host = "127.0.0.1") {
    try {
        HelperPairingClient::pair(host, port, withCode, "client", "Wrong iPad", timeout);
    } catch (const HelperPairingError& e) {
        return e;
    }
    return std::nullopt;
}

// A connection that speaks to the pairing server by hand, with the key of the given code.
struct RawPeer {
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.peer");
    std::shared_ptr<HelperConnection> connection;
    std::mutex lock;
    bool ready = false;
    int closes = 0;
    std::optional<NetworkError> error;
    std::vector<HelperMessage> messages;

    RawPeer(std::uint16_t port, const std::string& withCode) {
        // The key comes from withCode, so a peer with the right code passes the handshake and can
        // then send messages the real client never would.
        connection = HelperConnection::make(
            "127.0.0.1", port, HelperTLS::parameters(HelperPairing::pairingPSK(withCode), HelperProtocol::pairingIdentity),
            queue);
        connection->onReady = [this] {
            std::lock_guard l(lock);
            ready = true;
        };
        connection->onMessage = [this](const HelperMessage& m) {
            std::lock_guard l(lock);
            messages.push_back(m);
        };
        connection->onClose = [this](const std::optional<NetworkError>& e) {
            std::lock_guard l(lock);
            ++closes;
            error = e;
        };
        // Started only after the three callbacks are set, so that no event can arrive before there
        // is something to record it.
        connection->start();
    }
    ~RawPeer() {
        connection->cancel();
        // The callbacks point to this object. An empty task run synchronously waits for the work
        // queued before it, so no callback is still running when the members go away.
        queue->runSync([] {});
        connection.reset();
        queue->stop();
    }
    bool isReady() {
        std::lock_guard l(lock);
        return ready;
    }
    bool isClosed() {
        std::lock_guard l(lock);
        return closes > 0;
    }
    std::vector<HelperMessage> received() {
        std::lock_guard l(lock);
        return messages;
    }
};

// The key is taken as raw bytes of any length, so that tests can also build hellos the server has
// to refuse.
HelperMessage hello(Bytes publicKey, std::string name = "Raw iPad") {
    return HelperMessage{HelperMessage::PairHello{"raw-client", std::move(name), std::move(publicKey)}};
}

// A TCP port on loopback that accepts connections (the kernel completes them) and never answers.
struct SilentPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    SilentPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The zeroed port makes bind() choose a free one, and getsockname() then writes the chosen
        // number back into addr. There is no accept(): the backlog alone lets a client's connect
        // succeed.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "silent port";
        port = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(fd); }
};

} // namespace

// Pins the delay table: free up to 4 failures, then 1 second at 5, doubling to 16 at 9. Another
// doubling would give 32 at 10, but the cap holds it at 30. The 1000 case checks that the doubling
// neither overflows nor escapes the cap.
TEST(HelperPairingServer, BackoffDelays) {
    const HelperPairingServer::Backoff standard;
    struct Case {
        std::int64_t failures;
        double delay;
    };
    const Case cases[] = {{0, 0}, {4, 0}, {5, 1}, {6, 2}, {7, 4}, {8, 8}, {9, 16}, {10, 30}, {11, 30}, {1000, 30}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(standard.delay(c.failures), c.delay) << c.failures;
}

// Wrong codes count against an IPv4 address, or the /64 of an IPv6 one (a host may take any
// address of its /64); an IPv4 peer of a dual-stack socket is its IPv4 address. A link-local
// address counts whole with its link: every device on a link shares fe80::/64.
TEST(HelperPairingServer, WrongCodesCountPerAddressOrIPv6Slash64) {
    struct Case {
        const char* address;
        const char* source;
    };
    // The two hosts in 2001:db8:1:2 share one count, while 2001:db8:1:3 has its own. Link-local is
    // fe80::/10, which reaches up to febf, so febf::1 counts whole and fec0::1 falls back to its
    // /64. The link name after % is kept for link-local addresses only. Spelling is normalised, so
    // FE80:0:0:0:aaaa... cannot pass as a second source, and text that does not parse comes back
    // unchanged.
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"2001:db8:1:2::1%eth0", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"fe80::2%eth0", "fe80::2%eth0"},
        {"fe80::1%wlan0", "fe80::1%wlan0"},
        {"fe80::1%3", "fe80::1%3"},
        {"FE80:0:0:0:aaaa:bbbb:cccc:dddd%eth0", "fe80::aaaa:bbbb:cccc:dddd%eth0"},
        {"fe80::1", "fe80::1"},
        {"febf::1%eth0", "febf::1%eth0"},
        {"fec0::1%eth0", "fec0::/64"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperPairingServer::sourceOf(c.address), c.source) << c.address;
}

TEST(HelperPairingServer, TheRightCodeHandsOverTheKey) {
    Server s;
    const auto result = HelperPairingClient::pair("127.0.0.1", s.port, code, "client-7", "Kitchen iPad", clientTimeout);
    EXPECT_EQ(result, (HelperPairingResult{helperID, macName, testKey()}));
    // The client may return before the server has run onPaired, so the name has to be waited for.
    ASSERT_TRUE(eventually([&] { return !s.owner.pairedNames().empty(); }));
    EXPECT_EQ(s.owner.pairedNames(), std::vector<std::string>{"Kitchen iPad"});
    EXPECT_TRUE(s.owner.failureCounts().empty());

    // The key it got opens sessions: a session listener keyed by the helper key accepts it.
    auto queue = std::make_shared<SerialQueue>("test.session");
    // Uses the session key and identity, not the pairing ones: the handshake succeeds only if both
    // ends derive the same session key, here from testKey() and from the key the client received.
    auto listener = HelperListener::make(HelperPairing::sessionPSK(testKey()), HelperProtocol::sessionIdentity, 0,
                                         std::nullopt, queue);
    std::mutex lock;
    std::vector<HelperMessage> atHelper;
    std::vector<std::shared_ptr<HelperConnection>> accepted;
    // Runs away from the test thread, hence the lock. The message callback is set before start()
    // so that the first message is not missed, and the pointer is stored because the connection
    // has to stay alive after this callback returns.
    listener->onConnection = [&](std::shared_ptr<HelperConnection> c) {
        c->onMessage = [&](const HelperMessage& m) {
            std::lock_guard l(lock);
            atHelper.push_back(m);
        };
        c->start();
        std::lock_guard l(lock);
        accepted.push_back(c);
    };
    const auto sessionPort = listener->start();
    auto session = HelperConnection::make(
        "127.0.0.1", sessionPort,
        HelperTLS::parameters(HelperPairing::sessionPSK(result.key), HelperProtocol::sessionIdentity), queue);
    // Captures a raw pointer: a shared one would make the connection own itself through its
    // callback and never be freed.
    session->onReady = [session = session.get()] { session->send(HelperMessage{HelperMessage::Ping{7, 1.5}}); };
    session->start();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(lock);
        return atHelper.size() == 1;
    }));
    {
        std::lock_guard l(lock);
        if (!atHelper.empty()) {
            EXPECT_EQ(atHelper[0], (HelperMessage{HelperMessage::Ping{7, 1.5}}));
        }
    }
    session->cancel();
    listener->cancel();
    // The callbacks refer to locals of this test. The connections are cancelled on their own
    // queue, and the empty task after that lets any work the cancelling queued finish before those
    // locals and the connections go.
    queue->runSync([&] {
        for (auto& c : accepted) c->cancel();
    });
    queue->runSync([] {});
    session.reset();
    accepted.clear();
    queue->stop();
}

// Three failures stay below the five at which the standard backoff starts to delay, so this test
// involves no waiting.
TEST(HelperPairingServer, WrongCodesAreCountedAndPairingGoesOn) {
    Server s;
    for (const char* wrong : {"042918", "000000", "999999"}) {
        const auto error = pairingError(wrong, s.port);
        ASSERT_TRUE(error) << wrong;
        EXPECT_EQ(*error, HelperPairingError::wrongCode()) << error->description();
    }
    ASSERT_TRUE(eventually([&] { return s.owner.failureCounts().size() == 3; }));
    EXPECT_EQ(s.owner.failureCounts(), (std::vector<std::int64_t>{1, 2, 3}));
    // The server keeps running; closing pairing is the owner's decision.
    EXPECT_EQ(HelperPairingClient::pair("127.0.0.1", s.port, code, "c", "After three", clientTimeout).key, testKey());
    EXPECT_TRUE(eventually([&] { return s.owner.pairedNames().size() == 1; }));
    // The successful pairing must neither add a failure nor reset the list the owner has seen.
    EXPECT_EQ(s.owner.failureCounts().size(), 3u);
}

// Each peer holds the right code, so the handshake succeeds and the refusal comes from checking
// the message. The key lengths sit on either side of the valid 32; the low-order key has the right
// length, so a length check alone would let it through.
TEST(HelperPairingServer, RefusesWhatIsNotAGoodHello) {
    struct Case {
        const char* name;
        HelperMessage first;
        const char* reason;
    };
    const Case cases[] = {
        {"ping first", HelperMessage{HelperMessage::Ping{1, 0}}, "Expected pairHello"},
        {"welcome first", HelperMessage{HelperMessage::PairWelcome{"a", "b", Bytes(32, 1), Bytes(60, 2)}},
         "Expected pairHello"},
        {"31-byte key", hello(Bytes(31, 9)), "Bad public key"},
        {"33-byte key", hello(Bytes(33, 9)), "Bad public key"},
        {"low-order key", hello(Bytes(32, 0)), "Bad public key"},
    };
    Server s;
    for (const auto& c : cases) {
        RawPeer peer(s.port, code);
        // Sent without waiting for onReady, so the connection has to hold the message until the
        // handshake is done.
        peer.connection->send(c.first);
        // Waiting for the close rather than for the first message means that a second answer
        // before it would be caught by the size check.
        ASSERT_TRUE(eventually([&] { return peer.isClosed(); })) << c.name;
        // The helper answers, then closes the connection itself.
        const auto got = peer.received();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], (HelperMessage{HelperMessage::PairFailed{c.reason}})) << c.name;
        EXPECT_TRUE(peer.isReady()) << c.name;
    }
    // Lets the server finish what it has queued, so that the empty lists mean nothing was reported
    // rather than not yet reported.
    s.server->queue()->runSync([] {});
    EXPECT_TRUE(s.owner.failureCounts().empty());
    EXPECT_TRUE(s.owner.pairedNames().empty());
}

// Both hellos carry the same key and differ in name only, so the name the owner hears tells which
// of them was answered.
TEST(HelperPairingServer, AnswersTheFirstHelloOnly) {
    Server s;
    RawPeer peer(s.port, code);
    const auto key = HelperCrypto::X25519PrivateKey::generate();
    peer.connection->send(hello(key.publicKey(), "First"));
    peer.connection->send(hello(key.publicKey(), "Second"));
    peer.connection->send(HelperMessage{HelperMessage::Ping{2, 0}});
    ASSERT_TRUE(eventually([&] { return s.owner.pairedNames().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return !peer.received().empty(); }));
    // Gives a second answer, if the server made one, a chance to be produced before the messages
    // are counted.
    s.server->queue()->runSync([] {});
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    const auto* welcome = std::get_if<HelperMessage::PairWelcome>(&got[0].value);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->helperID, helperID);
    EXPECT_EQ(welcome->macName, macName);
    EXPECT_EQ(welcome->sealedKey.size(), 60u);
    // Opening needs the private half of the key sent in the hello as well as the code, so this
    // shows that the box was sealed for this very peer.
    EXPECT_EQ(HelperPairing::openKey(welcome->helperID, welcome->publicKey, welcome->sealedKey, code, key), testKey());
    EXPECT_EQ(s.owner.pairedNames(), std::vector<std::string>{"First"});
    // The helper leaves the connection to the controller to close.
    EXPECT_FALSE(peer.isClosed());
}

TEST(HelperPairingServer, TheWelcomeArrivesWhenTheOwnerStopsOnPaired) {
    // Whether the stop could overtake the welcome is a matter of timing, so the race is run
    // several times.
    for (int round = 0; round < 5; ++round) {
        auto server = HelperPairingServer::make(code, testKey(), helperID, macName);
        std::atomic<int> paired = 0;
        // The server owns this callback, so a shared pointer in it would keep the server alive for
        // good; the weak one breaks that cycle. stop() is called from inside the server's own
        // callback, which must not deadlock or drop the welcome.
        server->onPaired = [&paired, weak = std::weak_ptr(server)](const std::string&) {
            ++paired;
            if (auto s = weak.lock()) s->stop();
        };
        const auto port = server->start(0, std::nullopt);
        EXPECT_EQ(HelperPairingClient::pair("127.0.0.1", port, code, "c", "Stopping", clientTimeout).key, testKey());
        EXPECT_TRUE(eventually([&] { return paired.load() == 1; }));
        // Pairing is closed now: nobody else gets in.
        EXPECT_TRUE(pairingError(code, port));
        server->stop();
    }
}

// A connection that finished its handshake and then lost the server is no wrong code, so the owner
// must not hear of a failure.
TEST(HelperPairingServer, StopEndsOpenConnectionsWithoutCounting) {
    Server s;
    RawPeer idle(s.port, code);
    ASSERT_TRUE(eventually([&] { return idle.isReady(); }));
    s.server->stop();
    ASSERT_TRUE(eventually([&] { return idle.isClosed(); }));
    s.server->queue()->runSync([] {});
    EXPECT_TRUE(s.owner.failureCounts().empty());
    // The listener is gone too.
    const auto error = pairingError(code, s.port);
    ASSERT_TRUE(error);
    // Two outcomes are allowed. A refused connect is a connection error, while a connection that
    // opens and is then closed in an orderly way without an answer is reported by the client as a
    // wrong code.
    EXPECT_TRUE(std::holds_alternative<HelperPairingError::Connection>(error->value()) ||
                *error == HelperPairingError::wrongCode())
        << error->description();
    // Stopping is final: a server cannot be started again, and a new pairing needs a new object.
    EXPECT_THROW(s.server->start(0, std::nullopt), NetworkError);
}

TEST(HelperPairingServer, WrongCodesAfterTheFreeOnesWaitTheirTurn) {
    // Much shorter waits than the standard ones, so the delays can be measured without slowing the
    // test down.
    const HelperPairingServer::Backoff fast{2, 0.2, 0.4};
    Server s(fast);
    ASSERT_TRUE(pairingError("111111", s.port));
    ASSERT_TRUE(pairingError("222222", s.port));
    // Three guesses at once: they are taken one at a time, each after its delay.
    std::vector<std::future<std::optional<HelperPairingError>>> guesses;
    // pair() blocks, so each guess needs a thread of its own. The pointer is captured by value
    // because the loop variable changes with each pass.
    for (const char* wrong : {"333333", "444444", "555555"})
        guesses.push_back(std::async(std::launch::async, [&s, wrong] { return pairingError(wrong, s.port); }));
    for (auto& g : guesses) {
        const auto error = g.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, HelperPairingError::wrongCode()) << error->description();
    }
    ASSERT_TRUE(eventually([&] { return s.owner.failureCounts().size() == 5; }));
    std::vector<std::chrono::steady_clock::time_point> times;
    {
        std::lock_guard l(s.owner.lock);
        times = s.owner.failureTimes;
        // Though the guesses overlap, the counts must come out in order and without gaps,
        // whichever guess was served first.
        EXPECT_EQ(s.owner.failures, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    }
    const double slack = 0.02; // the callback runs a moment after the failure is stamped
    // Entry i was preceded by i failures, so its gap is compared with delay(i). For i = 2 that is
    // the time between the second and third failure against delay(2). The first two are free and
    // are skipped.
    for (std::size_t i = 2; i < times.size(); ++i) {
        const double gap = std::chrono::duration<double>(times[i] - times[i - 1]).count();
        EXPECT_GE(gap, fast.delay(std::int64_t(i)) - slack) << "attempt " << i + 1;
    }
    // The right code still gets in, after its wait.
    EXPECT_EQ(HelperPairingClient::pair("127.0.0.1", s.port, code, "c", "Patient", clientTimeout).key, testKey());
}

TEST(HelperPairingClient, ReportsEachKindOfFailure) {
    // A helper that never answers.
    {
        // The connect succeeds at once, so the 0.3 seconds run out while the client waits for the
        // handshake, not for the connection.
        SilentPort silent;
        const auto error = pairingError(code, silent.port, 0.3);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, HelperPairingError::timeout());
    }
    // A closed port.
    {
        std::uint16_t port;
        {
            // Opened and closed again just to learn a port number on which nothing is listening
            // any more, so the connect is refused.
            SilentPort gone;
            port = gone.port;
        }
        const auto error = pairingError(code, port);
        ASSERT_TRUE(error);
        const auto* connection = std::get_if<HelperPairingError::Connection>(&error->value());
        ASSERT_TRUE(connection) << error->description();
        EXPECT_FALSE(connection->description.empty());
    }
    // A helper with the right key that closes without answering.
    {
        auto queue = std::make_shared<SerialQueue>("test.closer");
        auto listener = HelperListener::make(HelperPairing::pairingPSK(code), HelperProtocol::pairingIdentity, 0,
                                             std::nullopt, queue);
        std::vector<std::shared_ptr<HelperConnection>> accepted;
        listener->onConnection = [&](std::shared_ptr<HelperConnection> c) {
            // The listener has the right key, so the handshake completes and the hello arrives
            // before the close. The client still reports a wrong code, because all it sees is an
            // end without an answer. The raw pointer avoids a connection that owns itself.
            c->onMessage = [c = c.get()](const HelperMessage&) { c->cancel(); };
            c->start();
            accepted.push_back(c);
        };
        const auto port = listener->start();
        const auto error = pairingError(code, port);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, HelperPairingError::wrongCode()) << error->description();
        listener->cancel();
        // Cleared on the queue that was given to the listener, so that it cannot overlap with a
        // callback still using the list or one of its connections.
        queue->runSync([&] { accepted.clear(); });
        queue->stop();
    }
}

TEST(HelperPairingClient, AnAnswerThatDoesNotOpenIsABadKey) {
    // A helper that seals for another code: the handshake works, the box does not open.
    auto queue = std::make_shared<SerialQueue>("test.forger");
    auto listener = HelperListener::make(HelperPairing::pairingPSK(code), HelperProtocol::pairingIdentity, 0,
                                         std::nullopt, queue);
    std::vector<std::shared_ptr<HelperConnection>> accepted;
    listener->onConnection = [&](std::shared_ptr<HelperConnection> c) {
        c->onMessage = [c = c.get()](const HelperMessage& m) {
            const auto& h = std::get<HelperMessage::PairHello>(m.value);
            // Everything but the code is genuine: the box is made for the client's own public key,
            // but with 111111. The client must report a bad key here and not a wrong code, since
            // the handshake has already shown that both sides share the code.
            c->send(HelperMessage{HelperPairing::sealKey(h.publicKey, "111111", testKey(), helperID, macName)});
        };
        c->start();
        accepted.push_back(c);
    };
    const auto port = listener->start();
    const auto error = pairingError(code, port);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, HelperPairingError::badKey());
    listener->cancel();
    queue->runSync([&] { accepted.clear(); });
    queue->stop();
}

namespace {

// Sends this process's standard output and error to files while it lives.
class CapturedOutput {
public:
    // Works on descriptors 1 and 2 rather than on C++ streams, so that text written by libraries
    // or straight to a descriptor is caught too.
    CapturedOutput() {
        // Pushes out text buffered earlier, which would otherwise land in the capture files.
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        // The duplicate keeps the temporary file open after fclose(); the file has no name left
        // and disappears with its last descriptor.
        outFd_ = ::dup(fileno(out));
        errFd_ = ::dup(fileno(err));
        std::fclose(out);
        std::fclose(err);
        ::dup2(outFd_, 1);
        ::dup2(errFd_, 2);
    }
    // Restores both streams and returns the captured text, all of standard output first and then
    // all of standard error. Call it exactly once: it closes the four descriptors the object
    // holds.
    std::string finish() {
        // Must come before the descriptors are switched back, or text still in the buffers would
        // go to the real output and be missing from the result.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, 1);
        ::dup2(savedErr_, 2);
        std::string all;
        // The duplicated descriptors share one file position, which the writing has left at the
        // end, so each file is rewound before it is read.
        for (int fd : {outFd_, errFd_}) {
            ::lseek(fd, 0, SEEK_SET);
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, std::size_t(n));
            ::close(fd);
        }
        ::close(savedOut_);
        ::close(savedErr_);
        return all;
    }

private:
    int savedOut_, savedErr_, outFd_, errFd_;
};

} // namespace

// Runs a wrong code, a successful pairing and a hand-driven one under capture, then searches the
// text for each secret in the forms a log line might use: raw bytes, hex and base64. The inner
// block ends before the capture does, so output from shutting down is covered as well.
TEST(HelperPairingServer, NoSecretReachesTheOutput) {
    CapturedOutput capture;
    Bytes sealedKey;
    {
        Server s;
        pairingError("123123", s.port);
        HelperPairingClient::pair("127.0.0.1", s.port, code, "c", "Quiet iPad", clientTimeout);
        RawPeer peer(s.port, code);
        peer.connection->send(hello(HelperCrypto::X25519PrivateKey::generate().publicKey()));
        ASSERT_TRUE(eventually([&] { return !peer.received().empty(); }));
        sealedKey = std::get<HelperMessage::PairWelcome>(peer.received()[0].value).sealedKey;
        peer.connection->send(HelperMessage{HelperMessage::Ping{1, 0}});
    }
    const std::string output = capture.finish();
    const auto key = testKey();
    // 32 bytes encode to 44 characters plus a terminating zero, so 64 is enough, and the
    // terminator lets the buffer be read as a C string below.
    unsigned char base64[64] = {};
    EVP_EncodeBlock(base64, key.data(), int(key.size()));
    const std::string secrets[] = {
        code,
        reinterpret_cast<const char*>(base64),
        toHex(key),
        std::string(key.begin(), key.end()),
        toHex(HelperPairing::pairingPSK(code)),
        toHex(HelperPairing::sessionPSK(key)),
        toHex(sealedKey),
        std::string(sealedKey.begin(), sealedKey.end()),
    };
    for (const auto& secret : secrets) EXPECT_EQ(output.find(secret), std::string::npos) << "a secret was printed";
    std::cout << output; // whatever was printed, for the record
}

// Only a key that failed is a wrong code: ends without a handshake and bytes that are not TLS are
// not (more kinds in ListenerAbuseTests).
TEST(HelperPairingServer, OnlyKeyFailuresCountAsWrongCodes) {
    struct Case {
        const char* name;
        const char* sent;  // bytes sent before closing, if any
        bool reset;        // close with a reset instead of an orderly end
        // Failures the probe itself should cause; the real wrong code sent afterwards adds one
        // more.
        std::size_t counted;
    };
    const Case cases[] = {
        {"connect and close", nullptr, false, 0},
        {"connect and reset", nullptr, true, 0},
        {"not TLS at all", "GET / HTTP/1.0\r\n\r\n", false, 0},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, so that counts do not carry over and the backoff never
        // sets in.
        Server s;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(s.port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
        if (c.sent) {
            ASSERT_GT(::write(fd, c.sent, std::strlen(c.sent)), 0);
        }
        if (c.reset) {
            // Lingering switched on with a time of zero makes close() drop the connection with a
            // reset instead of the usual orderly end.
            const linger now{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(fd);
        // A real wrong code afterwards is counted after whatever the probe gave.
        ASSERT_TRUE(pairingError("000001", s.port)) << c.name;
        // Waits for at least the expected number, and then demands exactly that number once the
        // queue is drained, so a probe counted late still fails the test.
        ASSERT_TRUE(eventually([&] { return s.owner.failureCounts().size() >= c.counted + 1; })) << c.name;
        s.server->queue()->runSync([] {});
        EXPECT_EQ(s.owner.failureCounts().size(), c.counted + 1) << c.name;
    }
}

TEST(HelperPairingServer, TheOwnerCanRefuseAWelcomeWhoseKeyItCannotKeep) {
    auto server = HelperPairingServer::make(code, testKey(), helperID, macName);
    Owner owner;
    owner.attach(*server);
    std::atomic<int> asked = 0;
    // Asked before each welcome: a returned text refuses the pairing and reaches the client as the
    // reason, while an empty result lets it go ahead. Only the first call refuses, so the second
    // controller succeeds.
    server->beforeWelcome = [&asked]() -> std::optional<std::string> {
        if (++asked == 1) return "Could not save the pairing key: disk full";
        return std::nullopt;
    };
    const auto port = server->start(0, std::nullopt);
    const auto refused = pairingError(code, port);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, HelperPairingError::refused("Could not save the pairing key: disk full")) << refused->description();
    // Without this drain, the empty lists could merely mean that the callbacks had not run yet.
    server->queue()->runSync([] {});
    EXPECT_TRUE(owner.pairedNames().empty());
    EXPECT_TRUE(owner.failureCounts().empty()) << "a refusal is not a wrong code";
    // Once the owner can keep the key, the next controller gets it.
    EXPECT_EQ(HelperPairingClient::pair("127.0.0.1", port, code, "c", "Second try", clientTimeout).key, testKey());
    EXPECT_TRUE(eventually([&] { return owner.pairedNames().size() == 1; }));
    server->stop();
}

// The exchange with an openssl client as the controller, speaking hand-built frames.

namespace {

// Big-endian, most significant byte first: 19 becomes 00 00 00 13.
void putU32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}
void putField(Bytes& out, const Bytes& field) {
    putU32(out, std::uint32_t(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}
// Builds a frame as a four-byte length, a type byte, then each field with a four-byte length of
// its own. The outer length counts the type and the fields but not itself. For the single 14-byte
// field "Bad public key" the body is 1 + 4 + 14 = 19 bytes and the frame is 23.
Bytes framed(std::uint8_t type, std::initializer_list<Bytes> fields) {
    Bytes body{type};
    for (const auto& f : fields) putField(body, f);
    Bytes out;
    putU32(out, std::uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Welcome {
    std::string helperID, macName;
    Bytes publicKey, sealedKey;
};

// Finds a framed pairWelcome (type 21: text, text, bytes, bytes) in what the client printed.
std::optional<Welcome> findWelcome(const std::string& output) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(output.data());
    // Reads a big-endian length without a bounds check, so callers first make sure that four bytes
    // are there.
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(p[at]) << 24 | std::uint32_t(p[at + 1]) << 16 | std::uint32_t(p[at + 2]) << 8 | p[at + 3];
    };
    // Tries each offset, because the client's own messages surround the frame and its start is
    // unknown. The bound leaves room for the length and the type byte.
    for (std::size_t at = 0; at + 5 <= output.size(); ++at) {
        if (p[at + 4] != 21) continue;
        const std::size_t end = at + 4 + u32(at);
        // 17 is the smallest possible body: one type byte and four empty fields of four length
        // bytes each. A frame that runs past the end of the output is either a chance match or
        // still arriving; the caller polls again with more output.
        if (u32(at) < 17 || end > output.size()) continue;
        std::size_t cursor = at + 5;
        std::vector<Bytes> fields;
        // Checks that the length bytes fit before reading them, then that the field they announce
        // fits too, so a false match cannot read outside the candidate frame.
        while (fields.size() < 4 && cursor + 4 <= end && cursor + 4 + u32(cursor) <= end) {
            fields.emplace_back(p + cursor + 4, p + cursor + 4 + u32(cursor));
            cursor += 4 + u32(cursor);
        }
        // The four fields must fill the body exactly, which rules out nearly all chance matches on
        // the type byte.
        if (fields.size() != 4 || cursor != end) continue;
        return Welcome{std::string(fields[0].begin(), fields[0].end()), std::string(fields[1].begin(), fields[1].end()),
                       fields[2], fields[3]};
    }
    return std::nullopt;
}

// Derives the pre-shared key with the test helpers rather than with HelperPairing, and fixes the
// TLS version, cipher and identity. A change to any of them on the server's side would break the
// handshake here even if the project's own client changed along with it.
std::vector<std::string> pairingClient(std::uint16_t port, const std::string& withCode) {
    return test::sClient(port, test::hkdf(test::bytesOf(withCode), test::bytesOf(test::pairingSalt), test::bytesOf(test::pskInfo), 32),
                   {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-psk_identity", "veltrik-pairing-v1"});
}

} // namespace

// The controller's side is computed with the test helpers alone, so this checks the wire format
// and the key derivation themselves, not just that client and server agree with each other.
TEST(HelperPairingServer, AnOpensslControllerPairsByHand) {
    Server pairing;

    const Bytes controllerPrivate = counting(0x0b);
    const Bytes controllerPublic = x25519Public(controllerPrivate);
    PeerProcess client(pairingClient(pairing.port, code));
    client.write(framed(20, {bytesOf("controller-7"), bytesOf("Kitchen iPad"), controllerPublic}));

    std::optional<Welcome> welcome;
    // The condition stores the frame as it finds it, so the last poll leaves the parsed welcome
    // behind. Output that holds only part of the frame yields nothing and is read again.
    ASSERT_TRUE(eventually([&] { return (welcome = findWelcome(client.output())).has_value(); })) << client.output();
    EXPECT_EQ(welcome->helperID, helperID);
    EXPECT_EQ(welcome->macName, macName);
    ASSERT_EQ(welcome->publicKey.size(), 32u);
    ASSERT_EQ(welcome->sealedKey.size(), 60u);
    // The wrapping key depends on the shared secret, the code and both public keys, controller
    // first. Opening the box also takes the helper's ID, so any of these differing between the two
    // sides would make it fail.
    const Bytes key = wrappingKey(x25519(controllerPrivate, welcome->publicKey), code, controllerPublic, welcome->publicKey);
    EXPECT_EQ(chachaOpen(key, welcome->sealedKey, bytesOf(helperID)), plainBytes(testKey()));
    ASSERT_TRUE(eventually([&] { return !pairing.owner.pairedNames().empty(); }));
    EXPECT_EQ(pairing.owner.pairedNames(), std::vector<std::string>{"Kitchen iPad"});
    EXPECT_TRUE(pairing.owner.failureCounts().empty());
}

// Compares the refusal byte for byte with a hand-built frame of type 22. The hellos use type 20,
// with one-letter names that keep the attention on the key field.
TEST(HelperPairingServer, RefusalsAreTheDocumentedFrames) {
    Server pairing;
    struct Case {
        const char* name;
        Bytes sent;
        std::string reason;
    };
    const Case cases[] = {
        {"not a hello", HelperProtocol::frame(test::ping(9)), "Expected pairHello"},
        {"31-byte public key", framed(20, {bytesOf("c"), bytesOf("d"), Bytes(31, 9)}), "Bad public key"},
        {"low-order public key", framed(20, {bytesOf("c"), bytesOf("d"), Bytes(32, 0)}), "Bad public key"},
    };
    for (const auto& c : cases) {
        PeerProcess client(pairingClient(pairing.port, code));
        client.write(c.sent);
        const Bytes expected = framed(22, {bytesOf(c.reason)});
        EXPECT_TRUE(client.waitFor(bytesText(expected))) << c.name << ": " << client.output();
        // The helper closes the connection after its refusal.
        EXPECT_TRUE(client.waitForExit()) << c.name;
    }
    // The last client has exited, but the server may still have callbacks queued; they run before
    // the lists are checked.
    pairing.server->queue()->runSync([] {});
    EXPECT_TRUE(pairing.owner.failureCounts().empty());
    EXPECT_TRUE(pairing.owner.pairedNames().empty());
}

// The code differs from the right one in its last digit only, so the keys differ and the handshake
// fails before any frame is sent.
TEST(HelperPairingServer, AnOpensslControllerWithAnotherCodeIsAWrongCode) {
    Server pairing;
    for (std::int64_t attempt = 1; attempt <= 2; ++attempt) {
        PeerProcess client(pairingClient(pairing.port, "042918"));
        EXPECT_TRUE(client.waitForExit()) << client.output();
        // Waiting for each count before the next client starts keeps the two attempts apart.
        ASSERT_TRUE(eventually([&] { return pairing.owner.failureCounts().size() == std::size_t(attempt); }));
    }
    EXPECT_EQ(pairing.owner.failureCounts(), (std::vector<std::int64_t>{1, 2}));
}

// The client against helpers that end without an answer.

namespace {

// A loopback port whose accepted connections get the given treatment by a thread of their own.
class EndingPort {
public:
    // The first two end in an orderly way, before or after the client has spoken; the third aborts
    // the connection.
    enum class How { closeAtOnce, closeAfterHello, resetAfterHello };

    explicit EndingPort(How how) : how_(how) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        listening_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listening_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listening_.fd, 4), 0);
        ::getsockname(listening_.fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        // Started last, when the listening socket and the port are ready. The thread serves a
        // single connection and then ends, which is enough for one pairing attempt.
        thread_ = std::thread([this] {
            test::RawSocket peer;
            peer.fd = ::accept4(listening_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer.fd < 0) return;
            if (how_ != How::closeAtOnce) {
                char hello[4096];
                pollfd p{peer.fd, POLLIN, 0};
                // Waits for the client's first bytes, so that the ending falls after its hello.
                // The limit of 30 seconds keeps the destructor's join from blocking for ever.
                if (::poll(&p, 1, 30000) > 0) (void)::recv(peer.fd, hello, sizeof hello, 0);
            }
            if (how_ == How::resetAfterHello) {
                // Zero linger turns the close that follows, when peer goes out of scope, into a
                // reset. It has to be set before that close.
                const linger now{1, 0};
                ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                return;
            }
            // An orderly end: FIN first, then read until the client goes, so that nothing unread
            // turns the close into a reset.
            ::shutdown(peer.fd, SHUT_WR);
            char scratch[4096];
            for (;;) {
                pollfd p{peer.fd, POLLIN, 0};
                if (::poll(&p, 1, 30000) <= 0 || ::recv(peer.fd, scratch, sizeof scratch, 0) <= 0) break;
            }
        });
    }
    ~EndingPort() {
        ::shutdown(listening_.fd, SHUT_RDWR);
        // The shutdown above wakes a thread still waiting in accept4(), so the join returns even
        // when no client ever connected. The socket itself must stay open until the thread is done
        // with it.
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    How how_;
    test::RawSocket listening_;
    std::thread thread_;
};

} // namespace

// Pins how the client reads an ending: an orderly close without an answer counts as a wrong code,
// whether it comes before or after the client's hello, while a reset is a connection error.
TEST(HelperPairingClient, AHelperThatEndsWithoutAnswering) {
    struct Case {
        const char* name;
        EndingPort::How how;
        bool wrongCode; // else a connection error
    };
    const Case cases[] = {
        {"closed at once", EndingPort::How::closeAtOnce, true},
        {"closed after the client's hello", EndingPort::How::closeAfterHello, true},
        {"reset after the client's hello", EndingPort::How::resetAfterHello, false},
    };
    for (const auto& c : cases) {
        EndingPort helper(c.how);
        try {
            HelperPairingClient::pair("127.0.0.1", helper.port, code, "c", "d", clientTimeout);
            ADD_FAILURE() << c.name << ": paired";
        } catch (const HelperPairingError& e) {
            if (c.wrongCode) {
                EXPECT_EQ(e, HelperPairingError::wrongCode()) << c.name << ": " << e.description();
            } else {
                EXPECT_TRUE(std::holds_alternative<HelperPairingError::Connection>(e.value()))
                    << c.name << ": " << e.description();
            }
        }
    }
}
