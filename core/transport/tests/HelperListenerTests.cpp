// HelperListener: binding, address families, socket options, advertising, and the limits on
// connections that do not complete their handshake.

#include "core/wire/HelperWireError.hpp"
#include "core/transport/tests/TransportTestSupport.hpp"

#include <netinet/ip.h>

using namespace veltrik;
using namespace veltrik::test;

namespace {

// Records what listeners advertise and withdraw.
class FakeAdvertiser : public ServiceAdvertiser {
public:
    struct Entry {
        BonjourService service;
        std::uint16_t port = 0;
        bool withdrawn = false;
    };

    // Throws before it records anything, so a failed call leaves no entry behind. Otherwise the
    // entry's index is taken under the same lock as the append, and it stays valid because entries
    // are never removed.
    std::unique_ptr<Registration> advertise(const BonjourService& service, std::uint16_t port) override {
        if (fail) throw std::runtime_error("daemon gone");
        std::lock_guard hold(lock);
        entries.push_back({service, port, false});
        return std::make_unique<Withdrawal>(this, entries.size() - 1);
    }

    // Returns a copy, so a test can go on reading it while listeners advertise or withdraw.
    std::vector<Entry> snapshot() {
        std::lock_guard hold(lock);
        return entries;
    }

    bool fail = false;

private:
    // Destroying the registration is what withdraws the advertisement; it marks the entry and does
    // not erase it. The owner is a plain pointer, so the advertiser must outlive its
    // registrations.
    struct Withdrawal : Registration {
        Withdrawal(FakeAdvertiser* a, std::size_t i) : owner(a), index(i) {}
        ~Withdrawal() override {
            std::lock_guard hold(owner->lock);
            owner->entries[index].withdrawn = true;
        }
        FakeAdvertiser* owner;
        std::size_t index;
    };

    std::mutex lock;
    std::vector<Entry> entries;
};

std::shared_ptr<HelperListener> makeListener(const std::shared_ptr<SerialQueue>& queue, std::int64_t port,
                                             HelperListener::Interfaces interfaces = HelperListener::loopbackOnly,
                                             std::optional<BonjourService> service = std::nullopt) {
    auto listener = HelperListener::make(keyOf(1), HelperProtocol::sessionIdentity, port, std::move(service), queue,
                                         interfaces);
    // No service is announced unless a test puts in an advertiser of its own, which it has to do
    // before start.
    listener->advertiser = nullptr;
    return listener;
}

} // namespace

TEST(HelperListener, PortZeroListensOnAFreePortAndReportsIt) {
    Server server;
    EXPECT_NE(server.port, 0);
    Client client;
    auto e = client.connect(server.port);
    EXPECT_TRUE(eventually([&] { return e.probe->readyCount() == 1; }));
    EXPECT_EQ(server.waitAccepted().probe->readyCount(), 1);
}

TEST(HelperListener, PortInUseMakesStartThrowTheNetworkError) {
    struct Case {
        HelperListener::Interfaces first, second;
    };
    for (const auto& c : {Case{HelperListener::anyInterface, HelperListener::anyInterface},
                          Case{HelperListener::loopbackOnly, HelperListener::loopbackOnly},
                          Case{HelperListener::anyInterface, HelperListener::loopbackOnly}}) {
        TestQueue owner;
    auto& queue = owner.queue;
        auto first = makeListener(queue, 0, c.first);
        // Asking for port 0 lets the system choose a free port, and the second listener then asks
        // for exactly that one. A fixed number could already be taken on the test machine.
        const auto port = first->start();
        auto second = makeListener(queue, port, c.second);
        try {
            // The collision must come out of start. Making the listener with a used port is not an
            // error yet, as nothing is bound at that point.
            second->start();
            ADD_FAILURE() << "second listener started on a port in use";
        } catch (const NetworkError& e) {
            EXPECT_EQ(e.kind(), NetworkError::Kind::posix);
            EXPECT_EQ(e.code(), EADDRINUSE) << e;
        }
        // The first one still works.
        Client client;
        auto conn = client.connect(port);
        EXPECT_TRUE(eventually([&] { return conn.probe->closeCount() == 1 || conn.probe->readyCount() == 1; }));
        EXPECT_EQ(conn.probe->closeCount(), 1) << "no onConnection: closed at once";
        first->cancel();
    }
}

TEST(HelperListener, ValuesThatAreNotPortsAreInvalid) {
    TestQueue owner;
    auto& queue = owner.queue;
    // Narrowing must not turn these into ports. In 16 bits -1 would be 65535, while 65536 and 2 to
    // the power of 40 would both be 0, which asks for a free port.
    for (std::int64_t port : {std::int64_t(-1), std::int64_t(65536), std::int64_t(1) << 40}) {
        try {
            makeListener(queue, port);
            ADD_FAILURE() << port << " accepted";
        } catch (const HelperWireError& e) {
            EXPECT_EQ(e, HelperWireError::invalid("port")) << port;
        }
    }
    // The highest valid port. The listener is made but not started, so it does not matter whether
    // the port is in use.
    EXPECT_NO_THROW(makeListener(queue, 65535));
}

TEST(HelperListener, AcceptsOverIPv4AndIPv6Loopback) {
    struct Case {
        HelperListener::Interfaces interfaces;
        std::string host;
        bool accepted;
    };
    std::vector<Case> cases = {{HelperListener::anyInterface, "127.0.0.1", true},
                               {HelperListener::loopbackOnly, "127.0.0.1", true}};
    // A machine without an IPv6 loopback address would fail these cases for reasons that have
    // nothing to do with the listener.
    if (ipv6LoopbackAvailable()) {
        cases.push_back({HelperListener::anyInterface, "::1", true});
        cases.push_back({HelperListener::loopbackOnly, "::1", false}); // bound to 127.0.0.1 alone
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + (c.interfaces == HelperListener::loopbackOnly ? " loopback-only" : " any"));
        Server server(keyOf(1), std::string(HelperProtocol::sessionIdentity), c.interfaces);
        Client client;
        auto e = client.connect(c.host, server.port, HelperTLS::parameters(keyOf(1), HelperProtocol::sessionIdentity));
        // Waits for either outcome, so a wrong one fails at the checks below at once and not after
        // the whole waiting time.
        ASSERT_TRUE(eventually([&] { return e.probe->readyCount() == 1 || e.probe->closeCount() == 1; }));
        if (c.accepted) {
            EXPECT_EQ(e.probe->readyCount(), 1);
            EXPECT_EQ(server.waitAccepted().connection->remoteHost(), c.host);
        } else {
            ASSERT_TRUE(e.probe->closeError().has_value());
            EXPECT_EQ(e.probe->closeError()->code(), ECONNREFUSED);
        }
    }
}

TEST(HelperListener, AcceptedAndOutgoingSocketsCarryTheTCPOptions) {
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (ipv6LoopbackAvailable()) hosts.push_back("::1");
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        Server server(keyOf(1), std::string(HelperProtocol::sessionIdentity), HelperListener::anyInterface);
        Client client;
        auto e = client.connect(host, server.port, HelperTLS::parameters(keyOf(1), HelperProtocol::sessionIdentity));
        auto accepted = server.waitAccepted();
        ASSERT_TRUE(eventually([&] { return e.probe->readyCount() == 1; }));
        // Both ends of the connection live in this process, and the accepted side's remote port is
        // the client's own port. That one number therefore identifies both sockets, and the flag
        // selects which end is returned.
        const int serverSide = findSocket(accepted.connection->remotePort(), true);
        const int clientSide = findSocket(accepted.connection->remotePort(), false);
        ASSERT_GE(serverSide, 0);
        ASSERT_GE(clientSide, 0);
        for (int fd : {serverSide, clientSide}) {
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1) << fd;
            EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << fd;
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 5) << fd;
            // Limits how much unsent data the kernel holds before it stops reporting the socket as
            // writable, here 131,072 bytes. The rest of a backlog waits in the sender and not in
            // the kernel's buffer.
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), 128 * 1024) << fd;
            // The same value is set through a different option for each address family, so it must
            // be read back through the matching one.
            if (host == "::1")
                EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_TCLASS), 0x88) << fd;
            else
                EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_TOS), 0x88) << fd;
        }
    }
}

TEST(HelperListener, AdvertisesTheBoundPortUntilCancelled) {
    const BonjourService service{"Studio Mac", std::string(HelperProtocol::serviceType)};
    TestQueue owner;
    auto& queue = owner.queue;
    auto advertiser = std::make_shared<FakeAdvertiser>();

    // Has an advertiser but no service, to show that it takes both to advertise.
    auto plain = makeListener(queue, 0);
    plain->advertiser = advertiser;
    plain->start();
    EXPECT_TRUE(advertiser->snapshot().empty()) << "no service, no advertisement";

    auto listener = makeListener(queue, 0, HelperListener::loopbackOnly, service);
    listener->advertiser = advertiser;
    const auto port = listener->start();
    auto entries = advertiser->snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].service, service);
    // The listener asked for port 0, so the advertisement has to carry the port that start
    // returned; clients could not connect to the requested value.
    EXPECT_EQ(entries[0].port, port);
    EXPECT_FALSE(entries[0].withdrawn);
    listener->cancel();
    // Checked without draining the queue, so the withdrawal must be complete when cancel returns.
    EXPECT_TRUE(advertiser->snapshot()[0].withdrawn);

    // An advertiser that fails leaves the listener working.
    advertiser->fail = true;
    auto unlucky = makeListener(queue, 0, HelperListener::loopbackOnly, service);
    unlucky->advertiser = advertiser;
    // The exception from the advertiser must not leave start, which still returns the bound port.
    EXPECT_NE(unlucky->start(), 0);
}

TEST(HelperListener, CancelStopsAccepting) {
    Server server;
    Client client;
    auto first = client.connect(server.port);
    ASSERT_TRUE(eventually([&] { return first.probe->readyCount() == 1; }));
    server.listener->cancel();
    // Lets the work that cancel left on the queue finish, so the late client cannot slip in before
    // the listening socket is closed.
    drain(*server.queue);
    auto late = client.connect(server.port);
    ASSERT_TRUE(eventually([&] { return late.probe->closeCount() == 1; }));
    EXPECT_EQ(late.probe->readyCount(), 0);
    EXPECT_EQ(server.acceptedCount(), 1u);
    // Connections accepted before keep running.
    first.connection->send(ping(3));
    EXPECT_TRUE(eventually([&] { return server.accepted(0).probe->messageCount() == 1; }));
}

// A peer that connects and never completes the handshake is closed after the handshake timeout,
// with an error that is not a TLS error, whether or not the owner has started the connection.
TEST(HelperListener, HandshakeThatDoesNotCompleteTimesOut) {
    for (bool started : {true, false}) {
        SCOPED_TRACE(started ? "started" : "never started");
        // The timeout is 0.3 seconds. The last argument decides whether the server starts the
        // accepted connection, and the limit must hold in both cases, or an owner that never calls
        // start would keep idle sockets open.
        Server server(keyOf(1), std::string(HelperProtocol::sessionIdentity), HelperListener::loopbackOnly, 0.3,
                      started);
        // Read before connecting, so the measured time includes the whole timeout and cannot come
        // out shorter than 300 ms merely because the clock was started late.
        const auto begin = std::chrono::steady_clock::now();
        // A bare TCP connection that sends nothing, so the handshake can never make progress.
        auto raw = RawSocket::connectTo("127.0.0.1", server.port);
        ASSERT_GE(raw.fd, 0);
        auto accepted = server.waitAccepted();
        ASSERT_TRUE(eventually([&] { return accepted.probe->closeCount() == 1; }));
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
        const auto error = accepted.probe->closeError();
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(error->isTLS());
        EXPECT_EQ(error->code(), ETIMEDOUT);
        EXPECT_EQ(accepted.probe->readyCount(), 0);
        // The close report alone would not prove that the socket was released, so the peer must
        // see the end too.
        EXPECT_TRUE(raw.closedByPeer());
    }
}

TEST(HelperListener, HandshakeTimeoutSparesCompletedConnections) {
    Server server(keyOf(1), std::string(HelperProtocol::sessionIdentity), HelperListener::loopbackOnly, 0.3);
    Client client;
    auto e = client.connect(server.port);
    ASSERT_TRUE(eventually([&] { return e.probe->readyCount() == 1; }));
    std::this_thread::sleep_for(1s); // well past the timeout
    // A message that arrives after the pause proves the connection still works. The close counts
    // alone would not show one that had gone silent.
    e.connection->send(ping(9));
    auto accepted = server.waitAccepted();
    ASSERT_TRUE(eventually([&] { return accepted.probe->messageCount() == 1; }));
    EXPECT_EQ(accepted.probe->closeCount(), 0);
    EXPECT_EQ(e.probe->closeCount(), 0);
}

// Without an owner for new connections, each is closed at once.
TEST(HelperListener, WithoutOnConnectionConnectionsAreClosed) {
    TestQueue owner;
    auto& queue = owner.queue;
    auto listener = makeListener(queue, 0);
    const auto port = listener->start();
    // A raw socket is enough here, as the listener must close the connection without waiting for a
    // handshake.
    auto raw = RawSocket::connectTo("127.0.0.1", port);
    ASSERT_GE(raw.fd, 0);
    EXPECT_TRUE(raw.closedByPeer());
}

// Accept errors that Linux reports for a connection already gone leave the listener serving;
// any other accept error ends it once, through onFailure.
TEST(HelperListener, KeepsListeningThroughErrorsOfPeersAlreadyGone) {
    Server server;
    std::mutex lock;
    std::vector<NetworkError> failures;
    // Sets the callback on the listener's own queue, so the assignment cannot overlap with work
    // there that reads it.
    server.queue->runSync([&] {
        server.listener->onFailure = [&](const NetworkError& e) {
            std::lock_guard hold(lock);
            failures.push_back(e);
        };
    });
    const int passing[] = {ENETDOWN,  EPROTO,      ENOPROTOOPT, EHOSTDOWN,    ENONET,
                           EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ECONNABORTED, EAGAIN};
    Client client;
    std::size_t accepted = 0;
    for (int code : passing) {
        SCOPED_TRACE(std::strerror(code));
        server.listener->failNextAccept(code);
        // Makes sure the injected error has been dealt with before the client connects, so that
        // the connection tests the listener after the error and not before it.
        drain(*server.queue);
        auto e = client.connect(server.port);
        ASSERT_TRUE(eventually([&] { return e.probe->readyCount() == 1; }));
        // Each round must add exactly one connection, so the count also shows that the error
        // neither lost nor doubled an accept.
        EXPECT_EQ(server.acceptedCount(), ++accepted);
    }
    {
        std::lock_guard hold(lock);
        EXPECT_TRUE(failures.empty());
    }

    // EINVAL is not among the passing codes, so this one must end the listener.
    server.listener->failNextAccept(EINVAL);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard hold(lock);
        return !failures.empty();
    }));
    // Gives a second report time to arrive before the count is checked, since the failure must be
    // reported only once.
    drain(*server.queue);
    {
        std::lock_guard hold(lock);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], NetworkError::posix(EINVAL));
    }
    auto refused = RawSocket::connectTo("127.0.0.1", server.port);
    EXPECT_LT(refused.fd, 0) << "the failed listener still accepts";
}
