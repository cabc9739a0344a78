#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperListener.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperPairingServer.hpp"
#include "core/transport/tests/TestHex.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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

namespace {

// The machine is shared and may be slow: waits are long, and a pass never waits this long.
constexpr auto patience = 30s;
constexpr double clientTimeout = 30;

template <class Condition>
bool eventually(Condition&& condition) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

const std::string code = "042917";
const std::string helperID = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
const std::string macName = "Test Desktop";

SecretBytes testKey() {
    SecretBytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(0x5a ^ (i * 13));
    return key;
}

// What the owner of a pairing server hears.
struct Owner {
    std::mutex lock;
    std::vector<std::string> paired;
    std::vector<std::int64_t> failures;
    std::vector<std::chrono::steady_clock::time_point> failureTimes;

    void attach(HelperPairingServer& server) {
        server.onPaired = [this](const std::string& name) {
            std::lock_guard l(lock);
            paired.push_back(name);
        };
        server.onFailedAttempt = [this](std::int64_t count) {
            std::lock_guard l(lock);
            failures.push_back(count);
            failureTimes.push_back(std::chrono::steady_clock::now());
        };
    }
    std::vector<std::string> pairedNames() {
        std::lock_guard l(lock);
        return paired;
    }
    std::vector<std::int64_t> failureCounts() {
        std::lock_guard l(lock);
        return failures;
    }
};

struct Server {
    std::shared_ptr<HelperPairingServer> server;
    Owner owner;
    std::uint16_t port = 0;

    explicit Server(std::optional<HelperPairingServer::Backoff> backoff = HelperPairingServer::Backoff{}) {
        server = HelperPairingServer::make(code, testKey(), helperID, macName, backoff);
        owner.attach(*server);
        port = server->start(0, std::nullopt);
    }
    ~Server() { server->stop(); }
};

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
        connection->start();
    }
    ~RawPeer() {
        connection->cancel();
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
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "silent port";
        port = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(fd); }
};

} // namespace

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
// address of its /64); an IPv4 peer of a dual-stack socket is its IPv4 address.
TEST(HelperPairingServer, WrongCodesCountPerAddressOrIPv6Slash64) {
    struct Case {
        const char* address;
        const char* source;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperPairingServer::sourceOf(c.address), c.source) << c.address;
}

TEST(HelperPairingServer, TheRightCodeHandsOverTheKey) {
    Server s;
    const auto result = HelperPairingClient::pair("127.0.0.1", s.port, code, "client-7", "Kitchen iPad", clientTimeout);
    EXPECT_EQ(result, (HelperPairingResult{helperID, macName, testKey()}));
    ASSERT_TRUE(eventually([&] { return !s.owner.pairedNames().empty(); }));
    EXPECT_EQ(s.owner.pairedNames(), std::vector<std::string>{"Kitchen iPad"});
    EXPECT_TRUE(s.owner.failureCounts().empty());

    // The key it got opens sessions: a session listener keyed by the helper key accepts it.
    auto queue = std::make_shared<SerialQueue>("test.session");
    auto listener = HelperListener::make(HelperPairing::sessionPSK(testKey()), HelperProtocol::sessionIdentity, 0,
                                         std::nullopt, queue);
    std::mutex lock;
    std::vector<HelperMessage> atHelper;
    std::vector<std::shared_ptr<HelperConnection>> accepted;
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
    queue->runSync([&] {
        for (auto& c : accepted) c->cancel();
    });
    queue->runSync([] {});
    session.reset();
    accepted.clear();
    queue->stop();
}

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
    EXPECT_EQ(s.owner.failureCounts().size(), 3u);
}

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
        peer.connection->send(c.first);
        ASSERT_TRUE(eventually([&] { return peer.isClosed(); })) << c.name;
        // The helper answers, then closes the connection itself.
        const auto got = peer.received();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], (HelperMessage{HelperMessage::PairFailed{c.reason}})) << c.name;
        EXPECT_TRUE(peer.isReady()) << c.name;
    }
    s.server->queue()->runSync([] {});
    EXPECT_TRUE(s.owner.failureCounts().empty());
    EXPECT_TRUE(s.owner.pairedNames().empty());
}

TEST(HelperPairingServer, AnswersTheFirstHelloOnly) {
    Server s;
    RawPeer peer(s.port, code);
    const auto key = HelperCrypto::X25519PrivateKey::generate();
    peer.connection->send(hello(key.publicKey(), "First"));
    peer.connection->send(hello(key.publicKey(), "Second"));
    peer.connection->send(HelperMessage{HelperMessage::Ping{2, 0}});
    ASSERT_TRUE(eventually([&] { return s.owner.pairedNames().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return !peer.received().empty(); }));
    s.server->queue()->runSync([] {});
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    const auto* welcome = std::get_if<HelperMessage::PairWelcome>(&got[0].value);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->helperID, helperID);
    EXPECT_EQ(welcome->macName, macName);
    EXPECT_EQ(welcome->sealedKey.size(), 60u);
    EXPECT_EQ(HelperPairing::openKey(welcome->helperID, welcome->publicKey, welcome->sealedKey, code, key), testKey());
    EXPECT_EQ(s.owner.pairedNames(), std::vector<std::string>{"First"});
    // The helper leaves the connection to the controller to close.
    EXPECT_FALSE(peer.isClosed());
}

TEST(HelperPairingServer, TheWelcomeArrivesWhenTheOwnerStopsOnPaired) {
    for (int round = 0; round < 5; ++round) {
        auto server = HelperPairingServer::make(code, testKey(), helperID, macName);
        std::atomic<int> paired = 0;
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
    EXPECT_TRUE(std::holds_alternative<HelperPairingError::Connection>(error->value()) ||
                *error == HelperPairingError::wrongCode())
        << error->description();
    EXPECT_THROW(s.server->start(0, std::nullopt), NetworkError);
}

TEST(HelperPairingServer, WrongCodesAfterTheFreeOnesWaitTheirTurn) {
    const HelperPairingServer::Backoff fast{2, 0.2, 0.4};
    Server s(fast);
    ASSERT_TRUE(pairingError("111111", s.port));
    ASSERT_TRUE(pairingError("222222", s.port));
    // Three guesses at once: they are taken one at a time, each after its delay.
    std::vector<std::future<std::optional<HelperPairingError>>> guesses;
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
        EXPECT_EQ(s.owner.failures, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    }
    const double slack = 0.02; // the callback runs a moment after the failure is stamped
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
        SilentPort silent;
        const auto error = pairingError(code, silent.port, 0.3);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, HelperPairingError::timeout());
    }
    // A closed port.
    {
        std::uint16_t port;
        {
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
            c->onMessage = [c = c.get()](const HelperMessage&) { c->cancel(); };
            c->start();
            accepted.push_back(c);
        };
        const auto port = listener->start();
        const auto error = pairingError(code, port);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, HelperPairingError::wrongCode()) << error->description();
        listener->cancel();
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
    CapturedOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        outFd_ = ::dup(fileno(out));
        errFd_ = ::dup(fileno(err));
        std::fclose(out);
        std::fclose(err);
        ::dup2(outFd_, 1);
        ::dup2(errFd_, 2);
    }
    std::string finish() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, 1);
        ::dup2(savedErr_, 2);
        std::string all;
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
        std::size_t counted;
    };
    const Case cases[] = {
        {"connect and close", nullptr, false, 0},
        {"connect and reset", nullptr, true, 0},
        {"not TLS at all", "GET / HTTP/1.0\r\n\r\n", false, 0},
    };
    for (const auto& c : cases) {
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
            const linger now{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(fd);
        // A real wrong code afterwards is counted after whatever the probe gave.
        ASSERT_TRUE(pairingError("000001", s.port)) << c.name;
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
    server->beforeWelcome = [&asked]() -> std::optional<std::string> {
        if (++asked == 1) return "Could not save the pairing key: disk full";
        return std::nullopt;
    };
    const auto port = server->start(0, std::nullopt);
    const auto refused = pairingError(code, port);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, HelperPairingError::refused("Could not save the pairing key: disk full")) << refused->description();
    server->queue()->runSync([] {});
    EXPECT_TRUE(owner.pairedNames().empty());
    EXPECT_TRUE(owner.failureCounts().empty()) << "a refusal is not a wrong code";
    // Once the owner can keep the key, the next controller gets it.
    EXPECT_EQ(HelperPairingClient::pair("127.0.0.1", port, code, "c", "Second try", clientTimeout).key, testKey());
    EXPECT_TRUE(eventually([&] { return owner.pairedNames().size() == 1; }));
    server->stop();
}
