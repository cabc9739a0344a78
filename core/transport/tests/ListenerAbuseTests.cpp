// Listeners under abuse from loopback peers: connections held open without finishing their
// handshake never keep a real controller out, deadlines cut silent and slow peers, pairing counts
// only real wrong codes and throttles every check after the free ones, and refusals leave a
// rate-limited trace without secrets.

#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperPairingServer.hpp"
#include "core/transport/tests/HandDrivenPairingClient.hpp"
#include "core/transport/tests/TransportTestSupport.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <future>
#include <set>

using namespace veltrik;
using namespace veltrik::test;

namespace {

const std::string code = "318274";

Bytes helperKey() { return keyOf(9); }

// Collects the lines a listener logs.
struct LogLines {
    std::mutex lock;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard hold(lock);
            lines.emplace_back(std::chrono::steady_clock::now(), line);
        };
    }
    std::vector<std::string> texts() {
        std::lock_guard hold(lock);
        std::vector<std::string> out;
        for (auto& l : lines) out.push_back(l.second);
        return out;
    }
};

// A pairing server with what its owner hears.
struct Pairing {
    std::shared_ptr<HelperPairingServer> server;
    std::mutex lock;
    std::vector<std::int64_t> failures;
    std::vector<std::chrono::steady_clock::time_point> failureTimes;
    std::vector<std::string> paired;
    LogLines log;
    std::uint16_t port = 0;

    explicit Pairing(HelperPairingServer::Backoff backoff = {}) {
        server = HelperPairingServer::make(code, helperKey(), "6F9619FF-8B86-4011-B42D-00C04FC964FF", "Desk", backoff);
        server->onFailedAttempt = [this](std::int64_t n) {
            std::lock_guard hold(lock);
            failures.push_back(n);
            failureTimes.push_back(std::chrono::steady_clock::now());
        };
        server->onPaired = [this](const std::string& name) {
            std::lock_guard hold(lock);
            paired.push_back(name);
        };
        server->log = log.sink();
        port = server->start(0, std::nullopt);
    }
    ~Pairing() {
        server->stop();
        // A welcome's completion may still be on its way: nothing reaches this owner any more.
        server->queue()->runSync([this] {
            server->onPaired = nullptr;
            server->onFailedAttempt = nullptr;
        });
    }
    std::size_t failureCount() {
        std::lock_guard hold(lock);
        return failures.size();
    }
};

// Key checks waiting their turn, over all sources or from the address's.
std::size_t waitingChecks(Pairing& pairing, const std::string& address = "") {
    std::size_t n = 0;
    pairing.server->queue()->runSync(
        [&] { n = address.empty() ? pairing.server->waitingChecks() : pairing.server->waitingChecks(address); });
    return n;
}

std::optional<HelperPairingError> pairWith(const std::string& withCode, std::uint16_t port, double timeout = 30) {
    try {
        HelperPairingClient::pair("127.0.0.1", port, withCode, "client", "Abuse iPad", timeout);
    } catch (const HelperPairingError& e) {
        return e;
    }
    return std::nullopt;
}

// A TLS 1.2 client handshake by hand over a socket already connected, with the pairing identity
// (or another) and the key of a code; returns whether it completed.
bool handshakeOver(int fd, const std::string& withCode,
                   const std::string& identity = std::string(HelperProtocol::pairingIdentity), bool onlyTLS13 = false) {
    struct Keys {
        std::string identity;
        SecretBytes psk;
    };
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, onlyTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, onlyTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "PSK-AES128-GCM-SHA256");
    Keys keys{identity, HelperPairing::pairingPSK(withCode)};
    SSL_CTX_set_ex_data(ctx, index, &keys);
    SSL_CTX_set_psk_client_callback(ctx, [](SSL* ssl, const char*, char* id, unsigned int maxId, unsigned char* psk,
                                            unsigned int maxPsk) -> unsigned int {
        auto* k = static_cast<Keys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index));
        if (k->identity.size() + 1 > maxId || k->psk.size() > maxPsk) return 0;
        std::memcpy(id, k->identity.c_str(), k->identity.size() + 1);
        std::memcpy(psk, k->psk.data(), k->psk.size());
        return unsigned(k->psk.size());
    });
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

// A session listener with the real deadlines that keeps its connections only until they end, as
// the streaming server does, and records how each ended.
struct SessionListener {
    struct Settings {
        double logInterval = HelperListener::defaultRefusalLogInterval;
        double handshakeTimeout = HelperListener::defaultHandshakeTimeout;
        double firstBytesTimeout = HelperListener::defaultFirstBytesTimeout;
    };
    TestQueue owner;
    std::shared_ptr<HelperListener> listener;
    std::set<std::shared_ptr<HelperConnection>> live; // on the queue
    LogLines log;
    std::atomic<int> ready{0};
    std::mutex lock;
    std::vector<std::pair<std::string, std::optional<NetworkError>>> ends; // peer address, error
    std::uint16_t port = 0;

    SessionListener() : SessionListener(Settings{}) {}
    explicit SessionListener(Settings settings) {
        listener = HelperListener::make(keyOf(1), HelperProtocol::sessionIdentity, 0, std::nullopt, owner.queue,
                                        HelperListener::loopbackOnly);
        listener->advertiser = nullptr;
        listener->log = log.sink();
        listener->refusalLogInterval = settings.logInterval;
        listener->handshakeTimeout = settings.handshakeTimeout;
        listener->firstBytesTimeout = settings.firstBytesTimeout;
        listener->onConnection = [this](std::shared_ptr<HelperConnection> c) {
            live.insert(c);
            c->onReady = [this] { ++ready; };
            c->onClose = [this, raw = c.get()](const std::optional<NetworkError>& error) {
                {
                    std::lock_guard hold(lock);
                    ends.emplace_back(raw->remoteHost().value_or(""), error);
                }
                std::erase_if(live, [raw](const auto& l) { return l.get() == raw; });
            };
            c->start();
        };
        port = listener->start();
    }
    ~SessionListener() {
        listener->cancel();
        owner.queue->runSync([this] {
            for (auto& c : live) c->cancel();
        });
        drain(*owner.queue);
        owner.queue->runSync([this] { live.clear(); });
    }
    std::vector<std::pair<std::string, std::optional<NetworkError>>> endings() {
        std::lock_guard hold(lock);
        return ends;
    }
};

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

// Connections that never finish their handshake, held open and reopened whenever cut, from other
// loopback addresses or from the controller's own: a real controller still gets in at once, on
// the session port and on the pairing port.
TEST(ListenerAbuse, HeldConnectionsNeverLockAControllerOut) {
    struct Case {
        const char* name;
        int count;
        int firstAddress; // 127.0.0.x; 1 is the controller's own
        int perAddress;
        Flood::Mode mode;
    };
    const Case cases[] = {
        {"16 idle from others", 16, 2, 4, Flood::Mode::idle},
        {"100 idle from others", 100, 2, 4, Flood::Mode::idle},
        {"16 trickling from others", 16, 2, 4, Flood::Mode::trickle},
        {"100 trickling from others", 100, 2, 4, Flood::Mode::trickle},
        {"16 idle from one other", 16, 2, 16, Flood::Mode::idle},
        {"16 idle from the controller's address", 16, 1, 16, Flood::Mode::idle},
        {"16 trickling from the controller's address", 16, 1, 16, Flood::Mode::trickle},
    };
    for (bool pairing : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(pairing ? "pairing port, " : "session port, ") + c.name);
            std::unique_ptr<Pairing> pairingServer;
            std::unique_ptr<SessionListener> sessionServer;
            std::uint16_t port;
            if (pairing) {
                pairingServer = std::make_unique<Pairing>();
                port = pairingServer->port;
            } else {
                sessionServer = std::make_unique<SessionListener>();
                port = sessionServer->port;
            }
            Flood flood(port, Flood::sourcesFrom(c.firstAddress, c.count, c.perAddress), c.mode);
            ASSERT_TRUE(eventually([&] { return flood.opened() >= c.count; }));
            // Long enough for every held connection to count as stalled.
            std::this_thread::sleep_for(1500ms);
            // One attempt, which gets in at once on an idle machine; the limit only allows for a
            // loaded one and stays below the handshake deadline a held-out attempt would meet.
            const double limit = 9;
            if (pairing) {
                const auto error = pairWith(code, port, limit);
                EXPECT_FALSE(error) << error->description();
            } else {
                Client client;
                auto e = client.connect(port);
                EXPECT_TRUE(eventually([&] { return e.probe->readyCount() == 1 || e.probe->closeCount() > 0; },
                                       std::chrono::milliseconds(int(limit * 1000))));
                EXPECT_EQ(e.probe->readyCount(), 1) << (e.probe->closeError() ? e.probe->closeError()->description() : "");
            }
        }
    }
}

// When a peer address, or the listener, has as many handshakes as it may, a new connection is
// taken in and the stalest handshake gives up; it ends at its deadline, as ECONNABORTED.
TEST(ListenerAbuse, ANewConnectionMakesTheStalestHandshakeGiveWay) {
    SessionListener server({60, 60, 2});
    auto liveCount = [&] {
        std::size_t n = 0;
        server.owner.queue->runSync([&] { n = server.live.size(); });
        return n;
    };
    std::vector<RawSocket> held;
    for (int i = 0; i < HelperListener::maxHandshakesPerPeer; ++i)
        held.push_back(RawSocket::connectFrom("127.0.0.2", server.port));
    ASSERT_TRUE(eventually([&] { return liveCount() == 4; }));
    std::this_thread::sleep_for(1100ms); // stalled now

    // One more from the same address, twelve from three others, one from a sixth: all taken in.
    held.push_back(RawSocket::connectFrom("127.0.0.2", server.port));
    for (int a = 3; a <= 5; ++a)
        for (int i = 0; i < 4; ++i) held.push_back(RawSocket::connectFrom("127.0.0." + std::to_string(a), server.port));
    held.push_back(RawSocket::connectFrom("127.0.0.6", server.port));
    for (const auto& h : held) ASSERT_GE(h.fd, 0);
    ASSERT_TRUE(eventually([&] { return liveCount() == held.size(); }));
    // A real controller from yet another address gets in at once.
    Client client;
    auto e = client.connect(server.port);
    ASSERT_TRUE(eventually([&] { return e.probe->readyCount() == 1; }));

    // The three that gave way were the stalled ones of 127.0.0.2; the others run into the deadline.
    ASSERT_TRUE(eventually([&] { return server.endings().size() == held.size(); }));
    int aborted = 0;
    for (const auto& [peer, error] : server.endings()) {
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->isTLS()) << *error;
        if (error->code() == ECONNABORTED) {
            ++aborted;
            EXPECT_EQ(peer, "127.0.0.2");
        } else {
            EXPECT_EQ(error->code(), ETIMEDOUT) << *error;
        }
    }
    EXPECT_EQ(aborted, 3);
    for (auto& h : held) EXPECT_TRUE(h.closedByPeer());

    server.listener->cancel();
    drain(*server.owner.queue);
    EXPECT_EQ(server.log.texts(),
              std::vector<std::string>{"18 handshakes refused in the last 60 s: 15 without a hello, 3 over the limit; "
                                       "busiest peer 127.0.0.2 (5)"});
}

// Handshake places are a source's: each link-local peer is one, with its link, while all of an
// IPv6 /64 and one IPv4 address are one each. One more handshake than a source may have makes its
// stalest give way (ECONNABORTED at its deadline); the others time out unanswered.
TEST(ListenerAbuse, EachLinkLocalPeerHasHandshakePlacesOfItsOwn) {
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        int gaveWay;
    };
    const auto many = [](const char* host) { return std::vector<std::string>(5, host); };
    const Case cases[] = {
        {"five devices on a link", {"fe80::1%eth0", "fe80::2%eth0", "fe80::3%eth0", "fe80::4%eth0", "fe80::5%eth0"}, 0},
        {"one address on five links", {"fe80::1%eth0", "fe80::1%eth1", "fe80::1%eth2", "fe80::1%eth3", "fe80::1%wlan0"}, 0},
        {"one link-local device", many("fe80::1%eth0"), 1},
        {"five addresses of one /64", {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4", "2001:db8::5"}, 1},
        {"one IPv4 address", many("192.0.2.7"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionListener server({60, 60, 0.5});
        std::vector<RawSocket> peers;
        for (const auto& host : c.hosts) {
            int ends[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            server.listener->adopt(ends[0], host);
            peers.emplace_back().fd = ends[1];
        }
        ASSERT_TRUE(eventually([&] { return server.endings().size() == c.hosts.size(); }));
        int gaveWay = 0;
        for (const auto& [peer, error] : server.endings()) {
            ASSERT_TRUE(error) << peer;
            if (error->code() == ECONNABORTED)
                ++gaveWay;
            else
                EXPECT_EQ(error, NetworkError::posix(ETIMEDOUT)) << peer;
        }
        EXPECT_EQ(gaveWay, c.gaveWay);
    }
}

namespace {

// Opens a silent connection and one that sends a record header only; returns after how many
// seconds the listener cut each.
std::pair<double, double> cutAfter(std::uint16_t port) {
    const auto begin = std::chrono::steady_clock::now();
    auto silent = RawSocket::connectFrom("127.0.0.2", port);
    auto slow = RawSocket::connectFrom("127.0.0.3", port);
    const std::uint8_t header[] = {0x16, 0x03, 0x01, 0x40, 0x00};
    EXPECT_EQ(::send(slow.fd, header, sizeof header, MSG_NOSIGNAL), ssize_t(sizeof header));
    EXPECT_TRUE(silent.closedByPeer());
    const double silentAfter = secondsSince(begin);
    EXPECT_TRUE(slow.closedByPeer());
    return {silentAfter, secondsSince(begin)};
}

} // namespace

// A peer that sends nothing is cut after the first-bytes deadline, one that sends too slowly after
// the handshake deadline; the pairing listener holds a connection no longer than that either.
TEST(ListenerAbuse, SilentPeersAreCutSoonerThanSlowOnes) {
    {
        SessionListener server({60, 1.0, 0.3});
        const auto [silentAfter, slowAfter] = cutAfter(server.port);
        EXPECT_GE(silentAfter, 0.3);
        EXPECT_LT(silentAfter, 0.9);
        EXPECT_GE(slowAfter, 1.0);
        ASSERT_TRUE(eventually([&] { return server.endings().size() == 2; }));
        for (const auto& [peer, error] : server.endings()) EXPECT_EQ(error, NetworkError::posix(ETIMEDOUT)) << peer;
        server.listener->cancel();
        drain(*server.owner.queue);
        EXPECT_EQ(server.log.texts(), std::vector<std::string>{"2 handshakes refused in the last 60 s: 1 without a "
                                                               "hello, 1 timed out; busiest peer 127.0.0.2 (1)"});
    }
    {
        Pairing pairing;
        const auto [silentAfter, slowAfter] = cutAfter(pairing.port);
        EXPECT_GE(silentAfter, HelperListener::defaultFirstBytesTimeout - 0.1);
        EXPECT_LT(silentAfter, HelperListener::defaultFirstBytesTimeout + 3);
        EXPECT_GE(slowAfter, HelperListener::defaultHandshakeTimeout - 0.1);
        EXPECT_LT(slowAfter, HelperListener::defaultHandshakeTimeout + 5);
        EXPECT_EQ(pairing.failureCount(), 0u);
    }
}

// Garbage, another identity and protocol errors at the pairing port are closed without counting;
// a wrong code still counts.
TEST(ListenerAbuse, OnlyAKeyThatFailsIsAWrongCode) {
    Pairing pairing;
    const std::string garbage[] = {
        "GET / HTTP/1.0\r\n\r\n",
        std::string(64, '\xA5'),
        std::string("\x16\x03\x01\x00\x08\x01\x00\x00\x04\x03\x03\x00\x00", 13), // a ClientHello cut short
        std::string("\x15\x03\x03\x00\x02\x02\x28", 7), // an alert first
    };
    for (const auto& bytes : garbage) {
        auto raw = RawSocket::connectFrom("127.0.0.2", pairing.port);
        ASSERT_EQ(::send(raw.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        EXPECT_TRUE(raw.closedByPeer()) << toHex(Bytes(bytes.begin(), bytes.end()));
    }
    // Another identity with the right code's key, and a client that speaks only TLS 1.3.
    {
        auto raw = RawSocket::connectFrom("127.0.0.3", pairing.port);
        EXPECT_FALSE(handshakeOver(raw.fd, code, std::string(HelperProtocol::sessionIdentity)));
    }
    {
        auto raw = RawSocket::connectFrom("127.0.0.3", pairing.port);
        EXPECT_FALSE(handshakeOver(raw.fd, code, std::string(HelperProtocol::pairingIdentity), true));
    }
    drain(*pairing.server->queue());
    std::this_thread::sleep_for(100ms);
    drain(*pairing.server->queue());
    EXPECT_EQ(pairing.failureCount(), 0u);

    const auto error = pairWith("000000", pairing.port);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, HelperPairingError::wrongCode()) << error->description();
    {
        auto raw = RawSocket::connectFrom("127.0.0.4", pairing.port);
        EXPECT_FALSE(handshakeOver(raw.fd, "999999"));
    }
    ASSERT_TRUE(eventually([&] { return pairing.failureCount() == 2; }));
    {
        std::lock_guard hold(pairing.lock);
        EXPECT_EQ(pairing.failures, (std::vector<std::int64_t>{1, 2}));
    }
    // The right code still pairs.
    EXPECT_FALSE(pairWith(code, pairing.port));
}

// Connections opened before the free wrong codes ran out get no head start: every code checked
// after them waits its turn and its delay, and a right code ends the row of its own address only.
TEST(ListenerAbuse, WrongCodesThroughPreOpenedConnectionsWaitLikeFreshOnes) {
    const HelperPairingServer::Backoff backoff{2, 1.0, 1.0, 0.05};
    Pairing pairing(backoff);
    // A wrong code from elsewhere, which the right code must leave as it is.
    {
        auto raw = RawSocket::connectFrom("127.0.0.9", pairing.port);
        EXPECT_FALSE(handshakeOver(raw.fd, "999999"));
    }
    ASSERT_TRUE(eventually([&] { return pairing.failureCount() == 1; }));
    // All opened before the guessing address's first wrong code (as many as one address may have
    // in their handshake); four guesses through them at once.
    const int opened = HelperListener::maxHandshakesPerPeer;
    std::vector<RawSocket> early;
    for (int i = 0; i < opened; ++i) early.push_back(RawSocket::connectFrom("127.0.0.2", pairing.port));
    for (const auto& e : early) ASSERT_GE(e.fd, 0);
    std::vector<std::future<bool>> guesses;
    for (int i = 0; i < opened; ++i)
        guesses.push_back(std::async(std::launch::async, [fd = early[i].fd, i] {
            return handshakeOver(fd, "33333" + std::to_string(i));
        }));
    for (auto& g : guesses) EXPECT_FALSE(g.get());
    ASSERT_TRUE(eventually([&] { return pairing.failureCount() == 5; }));
    auto inARow = [&](const std::string& address) {
        std::int64_t n = -1;
        pairing.server->queue()->runSync([&] { n = pairing.server->wrongInARow(address); });
        return n;
    };
    {
        std::lock_guard hold(pairing.lock);
        EXPECT_EQ(pairing.failures, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
        const double slack = 0.05;
        for (std::size_t i = 3; i < pairing.failureTimes.size(); ++i) {
            const double gap = std::chrono::duration<double>(pairing.failureTimes[i] - pairing.failureTimes[i - 1]).count();
            EXPECT_GE(gap, backoff.delay(std::int64_t(i - 1)) - slack) << "wrong code " << i << " of 127.0.0.2";
        }
    }
    EXPECT_EQ(inARow("127.0.0.2"), 4);

    // The right code waits its turn too, and then its address's row starts again from nothing;
    // the other address's row stays.
    const auto before = std::chrono::steady_clock::now();
    {
        auto raw = RawSocket::connectFrom("127.0.0.2", pairing.port);
        EXPECT_TRUE(handshakeOver(raw.fd, code));
    }
    EXPECT_GE(secondsSince(before), backoff.delay(4) - 0.2) << "checked without waiting";
    EXPECT_EQ(inARow("127.0.0.2"), 0);
    EXPECT_EQ(inARow("127.0.0.9"), 1);
    // Two free wrong codes again: with the row still at four, each would wait a second.
    std::vector<std::future<bool>> free;
    for (const char* wrong : {"444444", "555555"})
        free.push_back(std::async(std::launch::async, [&pairing, wrong] {
            auto raw = RawSocket::connectFrom("127.0.0.2", pairing.port);
            return handshakeOver(raw.fd, wrong);
        }));
    for (auto& f : free) EXPECT_FALSE(f.get());
    ASSERT_TRUE(eventually([&] { return pairing.failureCount() == 7; }));
    std::lock_guard hold(pairing.lock);
    const double apart = std::chrono::duration<double>(pairing.failureTimes[6] - pairing.failureTimes[5]).count();
    EXPECT_LT(apart, backoff.delay(4) - 0.1) << "checked one after the other, as after a wrong row";
}

// A burst of refused handshakes gives one summary line per interval, with counts by kind and the
// busiest peer, and nothing of the keys.
TEST(ListenerAbuse, RefusalsAreSummedUpOncePerInterval) {
    const double interval = 0.5;
    SessionListener server({interval, 10, 3});
    auto burst = [&](int garbage) {
        for (int i = 0; i < garbage; ++i) {
            auto raw = RawSocket::connectFrom("127.0.0.7", server.port);
            const char junk[] = "GET / HTTP/1.0\r\n\r\n";
            ::send(raw.fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
            EXPECT_TRUE(raw.closedByPeer());
        }
        Client client;
        std::vector<Endpoint> wrong;
        for (int i = 0; i < 3; ++i) wrong.push_back(client.connect(server.port, keyOf(2)));
        wrong.push_back(client.connect("127.0.0.1", server.port,
                                       HelperTLS::parameters(keyOf(1), HelperProtocol::pairingIdentity)));
        for (auto& w : wrong) EXPECT_TRUE(eventually([&] { return w.probe->closeCount() == 1; }));
    };
    const auto begin = std::chrono::steady_clock::now();
    burst(30);
    ASSERT_TRUE(eventually([&] { return !server.log.texts().empty(); }));
    std::this_thread::sleep_for(std::chrono::duration<double>(interval * 2));
    const auto first = server.log.texts();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], "34 handshakes refused in the last 0.5 s: 1 with another identity, 3 with a wrong key, "
                        "30 not a valid handshake; busiest peer 127.0.0.7 (30)");
    burst(5);
    ASSERT_TRUE(eventually([&] { return server.log.texts().size() == 2; }));
    std::vector<std::chrono::steady_clock::time_point> times;
    {
        std::lock_guard hold(server.log.lock);
        for (auto& l : server.log.lines) times.push_back(l.first);
    }
    EXPECT_GE(std::chrono::duration<double>(times[0] - begin).count(), interval - 0.05);
    EXPECT_GE(std::chrono::duration<double>(times[1] - times[0]).count(), interval - 0.05);
    for (const auto& line : server.log.texts())
        for (const auto& secret : {keyOf(1), keyOf(2)}) {
            EXPECT_EQ(line.find(toHex(secret)), std::string::npos);
            EXPECT_EQ(line.find(bytesText(secret)), std::string::npos);
        }
}

namespace {

// Hostile clients that guess codes over and over, `count` from each address, each guess a whole
// TLS handshake of its own (by openssl's client, or by the hand-driven one), until told to stop.
class Guessers {
public:
    enum class Client { openssl, byHand };

    Guessers(std::uint16_t port, std::string address, int count) : Guessers(port, {address}, count, Client::openssl) {}
    Guessers(std::uint16_t port, const std::vector<std::string>& addresses, int count, Client kind) {
        ::signal(SIGPIPE, SIG_IGN); // a guess cut off by the server must not end the test
        int i = 0;
        for (const auto& address : addresses)
            for (int k = 0; k < count; ++k, ++i)
                threads_.emplace_back([this, port, address, i, kind] {
                    for (int n = 0; !stop_; ++n) {
                        auto raw = RawSocket::connectFrom(address, port);
                        if (raw.fd < 0) continue;
                        const timeval bound{20, 0}; // a guesser never outlives the test by much
                        ::setsockopt(raw.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
                        {
                            std::lock_guard hold(lock_);
                            if (stop_) break;
                            open_.insert(raw.fd);
                        }
                        char guess[16];
                        std::snprintf(guess, sizeof guess, "%06d", (100000 + i * 1000 + n % 1000) % 1000000);
                        if (kind == Client::openssl)
                            handshakeOver(raw.fd, guess);
                        else
                            HandDrivenPairingClient(guess).run(raw.fd, true, stop_);
                        std::lock_guard hold(lock_);
                        open_.erase(raw.fd);
                    }
                });
    }
    ~Guessers() { stop(); }
    void stop() {
        {
            std::lock_guard hold(lock_);
            stop_ = true;
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::mutex lock_;
    std::set<int> open_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

} // namespace

// Eight clients guess from one address while the controller pairs from another: the controller
// gets in within seconds every time, and the guessers' address is checked no faster than its
// back-off allows (the standard back-off, and its shape scaled down so that the cap is reached).
TEST(ListenerAbuse, GuessersOnOneAddressNeverKeepTheRightCodeOut) {
    struct Case {
        const char* name;
        HelperPairingServer::Backoff backoff;
        std::size_t wrongCodes; // guessed codes checked before the guessers stop
    };
    const Case cases[] = {
        {"standard back-off", {}, 7},
        {"scaled down to a 0.8 s cap", {5, 0.1, 0.8}, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pairing pairing(c.backoff);
        Guessers guessers(pairing.port, "127.0.0.2", 8);
        ASSERT_TRUE(eventually([&] { return pairing.failureCount() >= 5; }));
        for (int round = 0; round < 5; ++round) {
            const auto begin = std::chrono::steady_clock::now();
            const auto error = pairWith(code, pairing.port, 30);
            const double took = secondsSince(begin);
            EXPECT_FALSE(error) << "round " << round << ": " << error->description();
            EXPECT_LT(took, 5) << "round " << round;
            std::cout << c.name << ": paired in " << took << " s\n";
        }
        ASSERT_TRUE(eventually([&] { return pairing.failureCount() >= c.wrongCodes; }, 60s));
        std::cout << c.name << ": guessers stopping after " << pairing.failureCount() << " wrong codes\n";
        guessers.stop();
        std::cout << c.name << ": guessers stopped\n";
        std::lock_guard hold(pairing.lock);
        EXPECT_EQ(pairing.paired.size(), 5u);
        // After the five free ones, each wrong code waited its delay since the one before.
        const double slack = 0.05;
        for (std::size_t i = 5; i < pairing.failureTimes.size(); ++i) {
            const double gap = std::chrono::duration<double>(pairing.failureTimes[i] - pairing.failureTimes[i - 1]).count();
            EXPECT_GE(gap, c.backoff.delay(std::int64_t(i)) - slack) << "wrong code " << i + 1;
        }
    }
}

// Twenty addresses guess with whole key exchanges, four at a time each, again and again: the
// right code from a clean address pairs within 10 s of a controller's 15 s every time, also right
// after a typo of its own, and a check the server held is never charged to its address.
TEST(ListenerAbuse, WholeWrongKeyExchangesFromManyAddressesKeepNoUserWaiting) {
    Pairing pairing;
    std::vector<std::string> addresses;
    for (int i = 1; i <= 20; ++i) addresses.push_back("127.0.1." + std::to_string(i));
    Guessers guessers(pairing.port, addresses, 4, Guessers::Client::byHand);
    ASSERT_TRUE(eventually([&] { return pairing.failureCount() >= 5; }));
    // The line fills with the guessers' checks.
    ASSERT_TRUE(eventually([&] { return waitingChecks(pairing) >= 40; })) << waitingChecks(pairing);
    auto row = [&] {
        std::int64_t n = 0;
        pairing.server->queue()->runSync([&] { n = pairing.server->wrongInARow("127.0.0.1"); });
        return n;
    };
    struct Try {
        const char* name;
        const char* typo; // a wrong code the user types first, if any
    };
    const Try tries[] = {{"first", nullptr}, {"after a typo", "000000"}, {"third", nullptr}, {"fourth", nullptr}};
    for (const auto& t : tries) {
        if (t.typo) {
            const auto error = pairWith(t.typo, pairing.port, 15);
            ASSERT_TRUE(error) << t.name;
            EXPECT_EQ(*error, HelperPairingError::wrongCode()) << t.name << ": " << error->description();
            EXPECT_EQ(row(), 1) << t.name;
        }
        const auto begin = std::chrono::steady_clock::now();
        const auto error = pairWith(code, pairing.port, 15);
        const double took = secondsSince(begin);
        std::cout << "20 addresses x 4 whole wrong key exchanges, " << t.name << " try: "
                  << (error ? error->description() : "paired") << " after " << took << " s\n";
        EXPECT_FALSE(error) << t.name << ": " << error->description();
        EXPECT_LT(took, 10) << t.name;
        EXPECT_EQ(row(), 0) << t.name << ": a pairing ends its address's row";
    }
}

// The right code from the guessers' own address shares their back-off: it is checked once the
// current wait is over, not sooner, and connections flooding in meanwhile, from that address and
// from many others, never push its waiting check out.
TEST(ListenerAbuse, TheRightCodeFromTheGuessersAddressPairsAfterTheCurrentWait) {
    const HelperPairingServer::Backoff backoff{5, 0.5, 4};
    Pairing pairing(backoff);
    {
        Guessers guessers(pairing.port, "127.0.0.1", 8);
        ASSERT_TRUE(eventually([&] { return pairing.failureCount() >= 8; }));
    }
    std::int64_t wrong = 0;
    pairing.server->queue()->runSync([&] { wrong = pairing.server->wrongInARow("127.0.0.1"); });
    std::chrono::steady_clock::time_point lastWrong;
    {
        std::lock_guard hold(pairing.lock);
        // The checks the guessers left waiting when they stopped count against the address too.
        ASSERT_GE(wrong, std::int64_t(pairing.failures.size()));
        lastWrong = pairing.failureTimes.back();
    }
    const auto due = lastWrong + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(backoff.delay(wrong)));
    Flood flood(pairing.port, Flood::sourcesFrom(1, 48, 4), Flood::Mode::idle);
    ASSERT_TRUE(eventually([&] { return flood.opened() >= 48; }));
    // Long enough for the flood to count as stalled, as any connection held open for long does.
    std::this_thread::sleep_for(1100ms);
    const auto error = pairWith(code, pairing.port, 30);
    const auto paired = std::chrono::steady_clock::now();
    EXPECT_FALSE(error) << error->description();
    EXPECT_GE(std::chrono::duration<double>(paired - due).count(), -0.05) << "checked before its turn";
    EXPECT_LT(std::chrono::duration<double>(paired - due).count(), 5) << "waited past its turn";
    std::cout << "paired " << std::chrono::duration<double>(paired - lastWrong).count() << " s after the "
              << wrong << "th wrong code (wait " << backoff.delay(wrong) << " s)\n";
}

// A generated code closes pairing at the fifth wrong code: guesses from many addresses at once
// get no more checks than that before the owner can close, per-address counts notwithstanding.
TEST(ListenerAbuse, GuessesFromManyAddressesGetFiveChecksBeforeTheOwnerCloses) {
    ::signal(SIGPIPE, SIG_IGN); // a guess cut off by the server must not end the test
    auto server = HelperPairingServer::make(code, helperKey(), "6F9619FF-8B86-4011-B42D-00C04FC964FF", "Desk");
    std::atomic<int> failures{0};
    // As the controller does with a generated code (it does so a moment later, on its main thread,
    // while the next check waits at least a second).
    server->onFailedAttempt = [&, weak = std::weak_ptr(server)](std::int64_t n) {
        failures = int(n);
        if (auto s = weak.lock(); s && n >= 5) s->stop();
    };
    const auto port = server->start(0, std::nullopt);
    std::vector<std::thread> guessers;
    for (int i = 0; i < 12; ++i)
        guessers.emplace_back([port, i] {
            auto raw = RawSocket::connectFrom("127.0.0." + std::to_string(2 + i), port);
            EXPECT_FALSE(handshakeOver(raw.fd, "10000" + std::to_string(i % 10)));
        });
    for (auto& g : guessers) g.join();
    drain(*server->queue());
    EXPECT_EQ(failures.load(), 5);
    server->stop();
}

// A key exchange begun with the pairing identity and held back before its Finished is no check:
// it takes no place in the line of checks, gives way to newer handshakes like any stalled one,
// and ends in a reset, never a TLS alert. It costs its address as a wrong code would, while the
// owner hears of no wrong code, and the right code from another address pairs at once.
TEST(ListenerAbuse, AKeyExchangeHeldBackHalfWayIsNoCheckAndCostsItsAddress) {
    ::signal(SIGPIPE, SIG_IGN);
    Pairing pairing;
    constexpr int held = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::future<std::pair<HandDrivenPairingClient::Step, bool>>> peers;
    for (int i = 0; i < held; ++i)
        peers.push_back(std::async(std::launch::async, [&] {
            auto raw = RawSocket::connectFrom("127.0.0.2", pairing.port);
            HandDrivenPairingClient client("000000");
            client.onKeyExchangeSent = [&sent] { ++sent; };
            const auto step = client.run(raw.fd, false, stop);
            return std::pair(step, client.endedWithReset);
        }));
    ASSERT_TRUE(eventually([&] { return sent.load() == held; }));
    // Held, they wait for nothing from the pairing server: the line stays empty.
    EXPECT_FALSE(pairWith(code, pairing.port, 10)) << "the right code from another address pairs";
    EXPECT_EQ(waitingChecks(pairing), 0u);
    // A newer handshake from the holders' address makes a stalled one give way (at its deadline).
    std::this_thread::sleep_for(1100ms);
    std::vector<RawSocket> newer;
    for (int i = 0; i < HelperListener::maxHandshakesPerPeer; ++i) newer.push_back(RawSocket::connectFrom("127.0.0.2", pairing.port));
    for (auto& peer : peers) {
        ASSERT_EQ(peer.wait_for(15s), std::future_status::ready);
        const auto [step, reset] = peer.get();
        EXPECT_EQ(step, HandDrivenPairingClient::Step::keyExchangeHeld);
        EXPECT_TRUE(reset) << "ended with a reset, not an alert";
    }
    std::int64_t row = 0;
    ASSERT_TRUE(eventually([&] {
        pairing.server->queue()->runSync([&] { row = pairing.server->wrongInARow("127.0.0.2"); });
        return row >= held;
    })) << row;
    EXPECT_EQ(pairing.failureCount(), 0u) << "the owner hears of no wrong code";
}

namespace {

// A key exchange begun from `host` (through a socket pair the server adopts as from there) and left
// unfinished, which costs that source as a wrong code would.
void leaveAKeyExchangeUnfinished(Pairing& pairing, const std::string& host) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    pairing.server->adopt(ends[0], host);
    HandDrivenPairingClient client("000000");
    client.onKeyExchangeSent = [fd = ends[1]] { ::shutdown(fd, SHUT_RDWR); };
    const std::atomic<bool> never{false};
    client.run(ends[1], false, never);
    ::close(ends[1]);
}

std::int64_t rowOf(Pairing& pairing, const std::string& host) {
    std::int64_t row = -1;
    pairing.server->queue()->runSync([&] { row = pairing.server->wrongInARow(host); });
    return row;
}

// A whole key exchange with a wrong code from `host`, through a socket pair the server adopts as
// from there, waiting for its answer or its end.
void guessFrom(Pairing& pairing, const std::string& host, const std::atomic<bool>& stop) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    const timeval bound{1, 0}; // looks at the stop flag now and then
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    pairing.server->adopt(ends[0], host);
    HandDrivenPairingClient client("000000");
    client.run(ends[1], true, stop);
    ::close(ends[1]);
}

bool owedOf(Pairing& pairing, const std::string& host) {
    bool owed = false;
    pairing.server->queue()->runSync([&] { owed = pairing.server->owedATurn(host); });
    return owed;
}

std::size_t remembered(Pairing& pairing) {
    std::size_t n = 0;
    pairing.server->queue()->runSync([&] { n = pairing.server->rememberedSources(); });
    return n;
}

} // namespace

// Sources that cost themselves something are remembered within a bound: 6,000 one-off addresses
// leave at most the bound's records, and none of them pushes out the record of a guesser with a
// longer row; 6,000 one-off addresses turned away unchecked push out neither that row nor the turn
// owed to a user turned away before them. A record is forgotten once its source has been quiet for the time set; one of a
// source that goes on is not.
TEST(ListenerAbuse, WhatIsKnownOfSourcesIsBoundedAndNoFloodWashesARecordClean) {
    ::signal(SIGPIPE, SIG_IGN);
    {
        Pairing pairing;
        for (int i = 0; i < 8; ++i) leaveAKeyExchangeUnfinished(pairing, "192.0.2.7");
        ASSERT_TRUE(eventually([&] { return rowOf(pairing, "192.0.2.7") == 8; }));
        for (int i = 0; i < 6000; ++i)
            leaveAKeyExchangeUnfinished(pairing, "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                                                     "." + std::to_string(i & 255));
        ASSERT_TRUE(eventually([&] { return rowOf(pairing, "10.0.23.111") == 1; })) << "the last one-off is known";
        EXPECT_LE(remembered(pairing), HelperPairingServer::maxRememberedSources);
        EXPECT_EQ(rowOf(pairing, "192.0.2.7"), 8) << "the guesser's row survives the flood";
    }
    {
        // Past five wrong codes no check starts for a long while, so the line fills with one guess
        // from each of its places' addresses, and every guess from a new address after it is turned
        // away at once: each leaves a record of a turn owed and nothing more.
        Pairing pairing({5, 0.1, 60, 1000, 60});
        const std::atomic<bool> never{false};
        for (int i = 0; i < 8; ++i) leaveAKeyExchangeUnfinished(pairing, "192.0.2.7");
        for (int i = 0; i < 5; ++i) guessFrom(pairing, "192.0.2.9", never);
        ASSERT_TRUE(eventually([&] { return pairing.failureCount() == 5 && rowOf(pairing, "192.0.2.7") == 8; }));
        std::atomic<bool> stop{false};
        std::vector<std::future<void>> line;
        struct Release {
            std::atomic<bool>& stop;
            Pairing& pairing;
            ~Release() {
                stop = true;
                pairing.server->stop();
            }
        };
        const Release release{stop, pairing}; // before the line's futures wait, also on a failure
        // A few at a time, so that no handshake gives way to the listener's own limits first.
        for (std::size_t i = 0; i < HelperPairingServer::maxWaitingChecks; ++i) {
            line.push_back(std::async(std::launch::async, [&, i] {
                guessFrom(pairing, "10.9." + std::to_string(i >> 8) + "." + std::to_string(i & 255), stop);
            }));
            if (i % 8 == 7) {
                ASSERT_TRUE(eventually([&] { return waitingChecks(pairing) == i + 1; }, 10s)) << waitingChecks(pairing);
            }
        }
        guessFrom(pairing, "192.0.2.10", never);
        ASSERT_TRUE(owedOf(pairing, "192.0.2.10")) << "the user's try was turned away";
        for (int i = 0; i < 6000; ++i)
            guessFrom(pairing, "10.8." + std::to_string(i >> 8) + "." + std::to_string(i & 255), never);
        EXPECT_TRUE(owedOf(pairing, "10.8.23.111")) << "the last one turned away is owed its turn";
        EXPECT_LE(remembered(pairing), HelperPairingServer::maxRememberedSources + HelperPairingServer::maxOwedOnlySources);
        EXPECT_EQ(rowOf(pairing, "192.0.2.7"), 8) << "the guesser's row survives the flood of debts";
        EXPECT_TRUE(owedOf(pairing, "192.0.2.10")) << "the user's turn survives the flood of debts";
    }
    HelperPairingServer::Backoff quick;
    quick.forgetAfter = 0.5;
    Pairing pairing(quick);
    for (int i = 0; i < 2; ++i) leaveAKeyExchangeUnfinished(pairing, "192.0.2.8");
    ASSERT_TRUE(eventually([&] { return rowOf(pairing, "192.0.2.8") == 2; }));
    std::this_thread::sleep_for(600ms);
    for (int i = 0; i < 300; ++i) leaveAKeyExchangeUnfinished(pairing, "10.1.0." + std::to_string(i));
    EXPECT_TRUE(eventually([&] { return rowOf(pairing, "192.0.2.8") == 0; })) << "forgotten after its quiet time";
    EXPECT_LT(remembered(pairing), 300u + 1);
}

// Guessers that each use an address once keep the line full at one check a second, and each check
// waits out its hold of 2 s. The user whose try was turned away unchecked tries again from the
// same address: that try goes before every guess from a new address, and pairs at the next turn,
// also when the user once mistyped the code, which leaves its address a row the new ones lack.
TEST(ListenerAbuse, AUserTurnedAwayGoesBeforeGuessesFromNewAddresses) {
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        int typos; // wrong codes from the user's address before the guessers come
    };
    const Case cases[] = {{"a user who never mistyped", 0}, {"a user who mistyped once", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperPairingServer::Backoff backoff;
        backoff.freeAttempts = 0;
        backoff.maxHold = 2;
        Pairing pairing(backoff);
        for (int i = 0; i < c.typos; ++i) {
            const auto typo = pairWith("000000", pairing.port, 10);
            ASSERT_TRUE(typo && std::holds_alternative<HelperPairingError::WrongCode>(typo->value()));
        }
        std::atomic<bool> stop{false};
        std::atomic<int> used{0};
        std::vector<std::thread> guessers;
        for (int g = 0; g < 16; ++g)
            guessers.emplace_back([&] {
                HandDrivenPairingClient client("000000");
                while (!stop) {
                    const int n = used++;
                    int ends[2];
                    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
                    const timeval bound{1, 0}; // looks at the stop flag now and then
                    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
                    pairing.server->adopt(ends[0], "10.7." + std::to_string(n >> 8) + "." + std::to_string(n & 255));
                    client.run(ends[1], true, stop);
                    ::close(ends[1]);
                }
            });
        std::this_thread::sleep_for(3s);
        // A try may still come to its turn just before its hold ends; the user tries until one does
        // not, and then once more.
        bool turnedAway = false;
        for (int attempt = 1; attempt <= 6; ++attempt) {
            const auto start = std::chrono::steady_clock::now();
            const auto error = pairWith(code, pairing.port, 10);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%s, try %d: %s after %.2f s\n", c.name, attempt,
                        error ? error->description().c_str() : "paired", took);
            ASSERT_FALSE(error && std::holds_alternative<HelperPairingError::WrongCode>(error->value()));
            if (turnedAway) {
                EXPECT_FALSE(error) << error->description();
                EXPECT_LT(took, 1.5) << "checked at the next turn, before the guesses";
                break;
            }
            turnedAway = error.has_value();
        }
        EXPECT_TRUE(turnedAway) << "no try was turned away, so nothing was shown";
        stop = true;
        for (auto& t : guessers) t.join();
    }
}

// A pairing turned away for lack of time, before its code was checked, is no wrong code to the
// controller either: it hears of a connection problem.
// The refusal summary counts it, but not against its address: the busiest peer is the one that sent
// bad handshakes, not the user whose tries waited.
TEST(ListenerAbuse, ARightCodeTurnedAwayUncheckedIsNotAWrongCode) {
    auto queue = std::make_shared<SerialQueue>("test.pairing");
    auto listener = HelperListener::make(HelperPairing::pairingPSK(code), HelperProtocol::pairingIdentity, 0,
                                         std::nullopt, queue, HelperListener::loopbackOnly);
    listener->handshakeTimeout = 0.5;
    listener->refusalLogInterval = 60;
    std::mutex lock;
    std::vector<std::string> lines;
    listener->log = [&](const std::string& line) {
        std::lock_guard hold(lock);
        lines.push_back(line);
    };
    std::vector<std::shared_ptr<HelperConnection>> kept;
    listener->onConnection = [&](std::shared_ptr<HelperConnection> connection) {
        connection->beforeKeyCheck = [](std::function<void()>) {}; // the check's turn never comes
        connection->keyCheckAllowance = 0;
        kept.push_back(connection);
        connection->start();
    };
    const auto port = listener->start();
    for (int i = 0; i < 3; ++i) {
        const auto error = pairWith(code, port, 10);
        ASSERT_TRUE(error);
        EXPECT_TRUE(std::holds_alternative<HelperPairingError::Connection>(error->value())) << error->description();
    }
    for (int i = 0; i < 2; ++i) {
        auto raw = RawSocket::connectFrom("127.0.0.2", port);
        const char junk[] = "GET / HTTP/1.0\r\n\r\n";
        ::send(raw.fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
        EXPECT_TRUE(raw.closedByPeer());
    }
    listener->cancel(); // tells what was refused so far
    queue->runSync([&] { kept.clear(); });
    std::lock_guard hold(lock);
    EXPECT_EQ(lines, std::vector<std::string>{"5 handshakes refused in the last 60 s: 2 not a valid handshake, 3 turned "
                                              "away waiting their turn; busiest peer 127.0.0.2 (2)"});
}

// When every place in the line of checks is taken, a check from an address that stands lower (a
// clean one, or one that mistyped once) takes the place of the newest from one with the most
// checks waiting, which is reset, not answered as a wrong code; the line never holds more than its
// places.
TEST(ListenerAbuse, AFullLineOfChecksMakesRoomForAnAddressThatStandsLower) {
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* name;
        int typos; // wrong codes from the newcomer's address before the line fills
    };
    const Case cases[] = {{"a clean address", 0}, {"an address that mistyped once", 1}};
    const std::string newcomerAddress = "127.0.2.1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // After five wrong codes the next check may start only after a long while, so all wait (a
        // wait of up to a minute, which their deadlines allow).
        Pairing pairing({5, 0.1, 60, 1000, 60});
        for (int i = 0; i < 5; ++i) {
            auto raw = RawSocket::connectFrom(i < c.typos ? newcomerAddress : "127.0.0.2", pairing.port);
            ASSERT_FALSE(handshakeOver(raw.fd, "000000"));
        }
        ASSERT_TRUE(eventually([&] { return pairing.failureCount() == 5; }));
        std::atomic<bool> stop{false};
        auto guess = [&](std::string from) {
            return std::async(std::launch::async, [&, from] {
                auto raw = RawSocket::connectFrom(from, pairing.port);
                HandDrivenPairingClient client("000000");
                client.run(raw.fd, true, stop);
                return client.endedWithReset;
            });
        };
        const std::size_t places = HelperPairingServer::maxWaitingChecks;
        const int perAddress = HelperListener::maxHandshakesPerPeer;
        std::vector<std::future<bool>> crowd;
        // An address at a time, so that no handshake gives way to the listener's own limits first.
        for (std::size_t i = 0; i < places / perAddress; ++i) {
            for (int k = 0; k < perAddress; ++k) crowd.push_back(guess("127.0.1." + std::to_string(1 + i)));
            ASSERT_TRUE(eventually([&] { return waitingChecks(pairing) == crowd.size(); }, 10s)) << waitingChecks(pairing);
        }

        auto newcomer = guess(newcomerAddress);
        ASSERT_TRUE(eventually([&] { return waitingChecks(pairing, newcomerAddress) == 1; }, 10s))
            << "the newcomer was turned away";
        // It took the place of one of the crowd's, which was reset; the rest of the crowd waits on.
        EXPECT_EQ(waitingChecks(pairing), places);
        std::size_t reset = 0, ended = 0;
        ASSERT_TRUE(eventually([&] {
            for (auto& f : crowd)
                if (f.valid() && f.wait_for(0s) == std::future_status::ready) {
                    ++ended;
                    reset += f.get();
                }
            return ended > 0;
        }, 10s));
        EXPECT_EQ(ended, 1u) << "one gave way";
        EXPECT_EQ(reset, 1u) << "with a reset";
        EXPECT_EQ(newcomer.wait_for(0s), std::future_status::timeout) << "the newcomer waits its turn";
        EXPECT_EQ(pairing.failureCount(), 5u);
        stop = true;
        pairing.server->stop();
    }
}

// One address has no more checks waiting than the listener lets it have handshakes: while four of
// its whole key exchanges wait their turn, four more connections from it are reset before their
// key exchange, unchecked and never answered as wrong codes.
TEST(ListenerAbuse, OneAddressHasAtMostItsHandshakePlacesOfChecksWaiting) {
    ::signal(SIGPIPE, SIG_IGN);
    Pairing pairing({5, 60, 60, 0.05, 60});
    for (int i = 0; i < 5; ++i) {
        auto raw = RawSocket::connectFrom("127.0.0.2", pairing.port);
        ASSERT_FALSE(handshakeOver(raw.fd, "000000"));
    }
    ASSERT_TRUE(eventually([&] { return pairing.failureCount() == 5; }));
    const int places = HelperListener::maxHandshakesPerPeer;
    std::atomic<bool> stop{false};
    auto guess = [&] {
        return std::async(std::launch::async, [&] {
            auto raw = RawSocket::connectFrom("127.0.0.2", pairing.port);
            HandDrivenPairingClient client("000000");
            const auto step = client.run(raw.fd, true, stop);
            return std::pair(step, client.endedWithReset);
        });
    };
    std::vector<std::future<std::pair<HandDrivenPairingClient::Step, bool>>> waiting, more;
    for (int i = 0; i < places; ++i) waiting.push_back(guess());
    ASSERT_TRUE(eventually([&] { return waitingChecks(pairing, "127.0.0.2") == std::size_t(places); }));
    for (int i = 0; i < places; ++i) more.push_back(guess());
    for (auto& m : more) {
        ASSERT_EQ(m.wait_for(patience), std::future_status::ready);
        const auto [step, reset] = m.get();
        EXPECT_EQ(step, HandDrivenPairingClient::Step::failed) << "its key exchange was never asked for";
        EXPECT_TRUE(reset) << "reset, not refused as a wrong code";
    }
    EXPECT_EQ(waitingChecks(pairing, "127.0.0.2"), std::size_t(places));
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(pairing.failureCount(), 5u);
    stop = true;
    pairing.server->stop();
}
