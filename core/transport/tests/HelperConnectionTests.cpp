// HelperConnection against the project's own listener over loopback.

#include "core/transport/tests/TransportTestSupport.hpp"

#include <atomic>
#include <map>
#include <numeric>
#include <type_traits>

using namespace veltrik;
using namespace veltrik::test;

namespace {

struct Connected {
    Endpoint client;
    Endpoint server;
};

// Opens one connection and returns both ends once each has reported ready, so a test's first send
// or cancel starts from a finished handshake. The callers pass a fresh server: the accept may or
// may not have been counted by then, but a count of 0 and a count of 1 both give index 0.
Connected connectPair(Server& server, Client& client) {
    Connected c;
    c.client = client.connect(server.port, keyOf(1));
    c.server = server.waitAccepted(server.acceptedCount() > 0 ? server.acceptedCount() - 1 : 0);
    EXPECT_TRUE(eventually([&] { return c.client.probe->readyCount() == 1 && c.server.probe->readyCount() == 1; }));
    return c;
}

// Records send completions.
struct Completions {
    std::mutex lock;
    int count = 0;
    std::vector<std::optional<NetworkError>> errors;
    // The returned callback captures this object by pointer, so a Completions must outlive each
    // send it was handed to. The count and the error change under one lock, so a reader that holds
    // it sees as many errors as completions, in the order they ran.
    HelperConnection::Completion make() {
        return [this](const std::optional<NetworkError>& e) {
            std::lock_guard hold(lock);
            ++count;
            errors.push_back(e);
        };
    }
    int done() {
        std::lock_guard hold(lock);
        return count;
    }
};

// Checks for an exact number of close reports, not just a minimum. With an expected count above
// zero it first waits for that many; with zero there is nothing to wait for, so only the drains
// and the pause give a wrong report time to appear. The queue must be the one that runs the
// probe's callbacks.
void expectCloseCount(const Probe& probe, int expected, SerialQueue& queue) {
    if (expected > 0) {
        ASSERT_TRUE(eventually([&] { return probe.closeCount() >= expected; }));
    }
    drain(queue);
    std::this_thread::sleep_for(100ms); // a stray second report would have shown by now
    drain(queue);
    EXPECT_EQ(probe.closeCount(), expected);
}

} // namespace

TEST(HelperConnection, ParametersAreTheFixedSessionSettings) {
    static_assert(std::is_same_v<decltype(HelperTLS::Parameters::psk), SecretBytes>, "keys are wiped when dropped");
    const Bytes key = keyOf(1);
    const auto p = HelperTLS::parameters(key, "veltrik-session-v1");
    EXPECT_EQ(Bytes(p.psk.begin(), p.psk.end()), key);
    EXPECT_EQ(p.identity, "veltrik-session-v1");
    // An equal minimum and maximum leave no room to negotiate another protocol version.
    EXPECT_EQ(p.minimumVersion, 0x0303);
    EXPECT_EQ(p.maximumVersion, 0x0303);
    EXPECT_EQ(p.cipherList, "PSK-AES128-GCM-SHA256");
    EXPECT_TRUE(p.noDelay);
    EXPECT_TRUE(p.keepalive);
    EXPECT_EQ(p.keepaliveIdle, 5);
    EXPECT_EQ(p.connectionTimeout, 8);
    EXPECT_EQ(p.trafficClass, 0x88);
}

TEST(HelperConnection, MessagesFlowBothWaysInOrder) {
    Server server;
    Client client;
    auto c = connectPair(server, client);
    HelperClientHello hello;
    hello.protocolVersion = 6;
    hello.deviceName = "iPad";
    // The mix covers small frames, messages without fields and one large payload. A TLS record
    // carries at most 16,384 bytes of plaintext, so the 70,000 byte video spans at least five
    // records and has to be put together again before the ping behind it can be read.
    const std::vector<HelperMessage> sent = {ping(1), HelperMessage{HelperMessage::ClientHello{hello}}, video(70'000),
                                             HelperMessage{HelperMessage::RequestKeyframe{}}, ping(2)};
    for (const auto& m : sent) c.client.connection->send(m);
    ASSERT_TRUE(eventually([&] { return c.server.probe->messageCount() == sent.size(); }));
    EXPECT_EQ(c.server.probe->received(), sent);
    std::int64_t total = 0;
    // receivedBytes counts whole frames as HelperProtocol::frame builds them, with their framing
    // but without what TLS adds, so the sum of the frame sizes must match exactly.
    for (const auto& m : sent) total += std::int64_t(HelperProtocol::frame(m).size());
    EXPECT_EQ(c.server.connection->receivedBytes(), total);

    c.server.connection->send(HelperMessage{HelperMessage::Pong{1, 1.5, 3}});
    ASSERT_TRUE(eventually([&] { return c.client.probe->messageCount() == 1; }));
    EXPECT_EQ(c.client.probe->received()[0], (HelperMessage{HelperMessage::Pong{1, 1.5, 3}}));
}

// However a connection ends, each side that still has an owner hears of it exactly once.
TEST(HelperConnection, EndsAreReportedExactlyOnce) {
    struct Case {
        const char* name;
        std::function<void(Connected&, Client&)> end;
        // Close reports expected at the client. It is 0 only where the client gives up its
        // connection, since nobody is left there to be told; the server is expected to report one
        // close in each case.
        int clientCloses;
    };
    const std::vector<Case> cases = {
        {"client cancels", [](Connected& c, Client&) { c.client.connection->cancel(); }, 1},
        {"server cancels", [](Connected& c, Client&) { c.server.connection->cancel(); }, 1},
        {"both cancel", [](Connected& c, Client&) {
             c.server.connection->cancel();
             c.client.connection->cancel();
         }, 1},
        {"cancel from many threads", [](Connected& c, Client&) {
             std::vector<std::thread> threads;
             // Holds the threads back until all eight exist, so that their cancels overlap. Odd
             // numbers cancel the client end and even ones the server end, four threads each,
             // which makes cancels race on the same end as well as across the two.
             std::atomic<bool> go{false};
             for (int i = 0; i < 8; ++i)
                 threads.emplace_back([&, i] {
                     while (!go) std::this_thread::yield();
                     (i % 2 ? c.client : c.server).connection->cancel();
                 });
             go = true;
             for (auto& t : threads) t.join();
         }, 1},
        {"client released", [](Connected& c, Client& client) {
             // Its callbacks no longer run; the peer still sees an orderly end.
             client.forget(c.client.connection);
             // The reset has to follow forget, which is given this same pointer and would
             // otherwise get an empty one.
             c.client.connection.reset();
         }, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Server server;
        Client client;
        auto c = connectPair(server, client);
        auto clientProbe = c.client.probe;
        k.end(c, client);
        expectCloseCount(*c.server.probe, 1, *server.queue);
        // The streamed text is evaluated only when the expectation fails, that is when an error is
        // present, so the dereference never meets an empty optional.
        EXPECT_FALSE(c.server.probe->closeError().has_value()) << *c.server.probe->closeError();
        expectCloseCount(*clientProbe, k.clientCloses, *client.queue);
        if (k.clientCloses) {
            EXPECT_FALSE(clientProbe->closeError().has_value()) << *clientProbe->closeError();
        }
        EXPECT_EQ(c.server.probe->messagesAfterClose, 0);
    }
}

TEST(HelperConnection, MessagesSentJustBeforeReleaseStillArrive) {
    Server server;
    Client client;
    auto c = connectPair(server, client);
    // Queues 50 payloads of 20,000 bytes, about 1 MB, so the release below is likely to find data
    // still waiting to go out. The release must flush that data before the connection ends.
    for (std::uint32_t i = 0; i < 50; ++i) c.client.connection->send(video(20'000, std::uint8_t(i)));
    client.forget(c.client.connection);
    c.client.connection.reset();
    // Waits for the close and not for the messages. Once the end is reported nothing more may
    // arrive, so the count read next is final and a message lost in the release would show as
    // fewer than 50.
    ASSERT_TRUE(eventually([&] { return c.server.probe->closeCount() == 1; }));
    EXPECT_EQ(c.server.probe->messageCount(), 50u);
    EXPECT_FALSE(c.server.probe->closeError().has_value());
}

TEST(HelperConnection, RefusedConnectionEndsWithItsPosixError) {
    Client client;
    auto e = client.connect(closedPort());
    expectCloseCount(*e.probe, 1, *client.queue);
    const auto error = e.probe->closeError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), NetworkError::Kind::posix);
    EXPECT_EQ(error->code(), ECONNREFUSED);
    EXPECT_FALSE(error->isTLS());
    // A refused connection must go straight to its close report, without ever having been ready.
    EXPECT_EQ(e.probe->readyCount(), 0);
}

TEST(HelperConnection, PortsOutsideTheRangeFallBackToTheDefault) {
    Client client;
    struct Case {
        std::int64_t given;
        std::uint16_t used;
    };
    // The port is given as 64 bits and must be checked before it is narrowed. Cut to 16 bits,
    // 65536 would become 0, -1 would become 65535 and 70000 would become 4464, all of which look
    // like ports. Zero counts as inside the range and is kept.
    for (const auto& c : {Case{0, 0}, Case{1, 1}, Case{65535, 65535}, Case{65536, 47800}, Case{-1, 47800},
                          Case{70000, 47800}}) {
        // The last argument leaves the connection unstarted, so the test reads the chosen port
        // without dialling it.
        auto e = client.connect("127.0.0.1", c.given, HelperTLS::parameters(keyOf(1), "x"), false);
        EXPECT_EQ(e.connection->remotePort(), c.used) << c.given;
    }
}

TEST(HelperConnection, RemoteHostIsTheNameOrTheAddress) {
    Server server(keyOf(1), std::string(HelperProtocol::sessionIdentity), HelperListener::anyInterface);
    Client client;
    struct Case {
        std::string host;
        std::string clientSees;
        std::string serverSees;
    };
    // An empty serverSees skips the checks on the server side. The name localhost may resolve to
    // either address family, so the address the server sees depends on the machine, while the
    // client end must keep the name it was given.
    std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1", "127.0.0.1"}, {"localhost", "localhost", ""}};
    if (ipv6LoopbackAvailable()) cases.push_back({"::1", "::1", "::1"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Taken before connecting, so that it is the index of the connection this round adds. The
        // server is shared by all rounds and still lists the earlier ones.
        const auto before = server.acceptedCount();
        auto e = client.connect(c.host, server.port, HelperTLS::parameters(keyOf(1), HelperProtocol::sessionIdentity));
        EXPECT_EQ(e.connection->remoteHost(), c.clientSees);
        auto accepted = server.waitAccepted(before);
        ASSERT_TRUE(accepted.connection);
        ASSERT_TRUE(eventually([&] { return e.probe->readyCount() == 1; }));
        if (!c.serverSees.empty()) {
            EXPECT_EQ(accepted.connection->remoteHost(), c.serverSees);
            const bool v6 = c.serverSees.find(':') != std::string::npos;
            const auto port = std::to_string(accepted.connection->remotePort());
            EXPECT_EQ(accepted.connection->remoteEndpoint(), v6 ? "[" + c.serverSees + "]:" + port : c.serverSees + ":" + port);
        }
        e.connection->cancel();
    }
}

// bytesInFlight counts every frame from send until its completion, whether it went out or not.
TEST(HelperConnection, BytesInFlightReturnToZeroAfterEveryCompletion) {
    struct Case {
        const char* name;
        bool listening;     // a listener waits at the port
        bool cancelFirst;   // cancelled before it starts
        bool expectErrors;
    };
    const std::vector<Case> cases = {
        {"delivered", true, false, false},
        {"refused", false, false, true},
        {"cancelled before start", true, true, true},
    };
    const std::vector<HelperMessage> messages = {ping(1), video(100'000), video(3), ping(2), video(300'000)};
    std::int64_t expected = 0;
    for (const auto& m : messages) expected += std::int64_t(HelperProtocol::frame(m).size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        Client client;
        // The server runs in the refused case too, but the client is pointed at a closed port
        // instead.
        const std::uint16_t port = c.listening ? server.port : closedPort();
        auto e = client.connect("127.0.0.1", port, HelperTLS::parameters(keyOf(1), HelperProtocol::sessionIdentity),
                                false);
        Completions completions;
        for (const auto& m : messages) e.connection->send(m, completions.make());
        // The connection has not been started, so no frame can have been delivered yet and the sum
        // must be exact. Checked after start, it would race with the first completions.
        EXPECT_EQ(e.connection->bytesInFlight(), expected);
        if (c.cancelFirst) e.connection->cancel();
        // Start is called even after a cancel. The cancelled connection must stay ended, and each
        // queued send must still complete, with an error.
        e.connection->start();
        ASSERT_TRUE(eventually([&] { return completions.done() == int(messages.size()); }));
        EXPECT_EQ(e.connection->bytesInFlight(), 0);
        // Taken only after the wait is over, because done() locks the same mutex, which is not
        // recursive.
        std::lock_guard hold(completions.lock);
        for (const auto& error : completions.errors) EXPECT_EQ(error.has_value(), c.expectErrors);
        if (!c.expectErrors) {
            auto accepted = server.waitAccepted();
            EXPECT_TRUE(eventually([&] { return accepted.probe->messageCount() == messages.size(); }));
        }
    }
}

TEST(HelperConnection, MessageThePeerMustRejectIsNotSent) {
    Server server;
    Client client;
    auto c = connectPair(server, client);
    Completions completions;
    // The payload alone already has the maximum frame length, so the message's other fields push
    // the frame over the limit. The send must fail on this side, before any byte of it reaches the
    // stream.
    c.client.connection->send(video(std::size_t(HelperProtocol::maxFrameLength)), completions.make());
    // An ordinary message sent right behind shows that the refusal costs only the one message: it
    // arrives as the first and only one, and the connection stays open.
    c.client.connection->send(ping(5), completions.make());
    ASSERT_TRUE(eventually([&] { return completions.done() == 2; }));
    {
        std::lock_guard hold(completions.lock);
        ASSERT_TRUE(completions.errors[0].has_value());
        EXPECT_EQ(completions.errors[0]->code(), EMSGSIZE);
        EXPECT_FALSE(completions.errors[1].has_value());
    }
    EXPECT_EQ(c.client.connection->bytesInFlight(), 0);
    ASSERT_TRUE(eventually([&] { return c.server.probe->messageCount() == 1; }));
    EXPECT_EQ(c.server.probe->received()[0], ping(5));
    EXPECT_EQ(c.server.probe->closeCount(), 0);
}

// A completion always runs, once, even when the connection's queue has stopped: a send refused by
// the stopped queue, and one queued just before the stop and dropped unrun.
TEST(HelperConnection, SendsAfterTheQueueStoppedCompleteOnceWithTheCancellation) {
    auto queue = std::make_shared<SerialQueue>("test.stopped");
    auto connection = HelperConnection::make("127.0.0.1", closedPort(),
                                             HelperTLS::parameters(keyOf(1), HelperProtocol::sessionIdentity), queue);
    Completions dropped;
    std::atomic<bool> release{false};
    // Occupies the queue until release is set, so that the send below can be queued but not run.
    queue->post([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    connection->send(ping(1), dropped.make()); // waits behind the blocker, then is dropped by the stop
    // Runs on its own thread so that this one stays free to release the blocker, even if stop
    // waits for the task that is running.
    std::thread stopper([&] { queue->stop(); });
    // The stop must have taken effect before the blocker is released. Otherwise the queue could go
    // on to run the waiting send, and the test would no longer cover a dropped one.
    ASSERT_TRUE(eventually([&] { return queue->stopped(); }));
    release = true;
    stopper.join();

    Completions refused;
    connection->send(ping(2), refused.make());
    // The size is judged even though the queue has stopped, so this send reports EMSGSIZE and not
    // ECANCELED.
    connection->send(video(std::size_t(HelperProtocol::maxFrameLength)), refused.make());
    {
        std::lock_guard hold(refused.lock);
        // Read without waiting: no queue is left to run a completion later, so a refused send must
        // have completed by the time it returns.
        ASSERT_EQ(refused.count, 2);
        ASSERT_TRUE(refused.errors[0].has_value());
        EXPECT_EQ(refused.errors[0]->code(), ECANCELED);
        ASSERT_TRUE(refused.errors[1].has_value());
        EXPECT_EQ(refused.errors[1]->code(), EMSGSIZE);
    }

    // The dropped work is released with the queue.
    connection.reset();
    queue.reset();
    // Locked only after the queue is gone. Releasing the dropped work runs its completion, which
    // takes this same mutex, so holding it across the reset could deadlock.
    std::lock_guard hold(dropped.lock);
    ASSERT_EQ(dropped.count, 1);
    ASSERT_TRUE(dropped.errors[0].has_value());
    EXPECT_EQ(dropped.errors[0]->code(), ECANCELED);
}

TEST(HelperConnection, SendsFromFourThreadsArriveIntactAndInOrderPerThread) {
    Server server;
    Client client;
    auto c = connectPair(server, client);
    constexpr int threads = 4, perThread = 1000;
    Completions completions;
    std::vector<std::thread> senders;
    std::atomic<std::int64_t> peak{0};
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            // Each message carries its origin, so the receiver can check order without extra
            // fields. Thread 2 at index 7 sends a ping with id 200007 and time 5.5; thread 3 at
            // index 10 sends a video of 5,010 bytes made with the value 58. perThread must stay
            // below 100,000 or the ids of two threads would overlap.
            for (int i = 0; i < perThread; ++i) {
                // Every fifth message is larger, so frames span TLS records.
                auto m = i % 5 ? ping(std::uint32_t(t * 100'000 + i), t + i * 0.5)
                               : video(std::size_t(5'000 + i), std::uint8_t(t * 16 + i));
                c.client.connection->send(m, completions.make());
                peak = std::max(peak.load(), c.client.connection->bytesInFlight());
            }
        });
    for (auto& s : senders) s.join();
    ASSERT_TRUE(eventually([&] { return c.server.probe->messageCount() == threads * perThread; }));
    ASSERT_TRUE(eventually([&] { return completions.done() == threads * perThread; }));
    EXPECT_EQ(c.client.connection->bytesInFlight(), 0);
    EXPECT_GT(peak.load(), 0);

    std::map<int, int> next; // thread -> next expected index
    for (const auto& m : c.server.probe->received()) {
        if (const auto* p = std::get_if<HelperMessage::Ping>(&m.value)) {
            const int t = int(p->id / 100'000), i = int(p->id % 100'000);
            ASSERT_EQ(i, next[t]) << "thread " << t;
            // Exact comparison is fine here, since small multiples of one half have an exact
            // floating-point form.
            EXPECT_EQ(p->clientTime, t + i * 0.5);
            next[t] = i + 1;
        } else {
            const auto& data = std::get<HelperMessage::Video>(m.value).frame.data;
            // The size gives the index but not the thread, as all four threads send a video of the
            // same size at the same index.
            const int i = int(data.size()) - 5'000;
            bool found = false;
            // Looks for a thread whose next index is this one and whose rebuilt message equals the
            // received one. The second argument differs between threads by 16, 32 or 48, so it
            // stays distinct even after wrapping to one byte, and only the true sender can match.
            for (int t = 0; t < threads && !found; ++t) {
                if (next[t] != i) continue;
                if (video(data.size(), std::uint8_t(t * 16 + i)) != m) continue;
                next[t] = i + 1;
                found = true;
            }
            ASSERT_TRUE(found) << "video " << i << " out of order or damaged";
        }
    }
    // Order alone would not notice messages missing at the end, so each thread must also have
    // reached 1,000.
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], perThread);
}

// The decoder is fed at most 1 MiB per receive: between two deliveries, the received count grows
// by at most one receive plus the rest of a message that a tiny receive began.
TEST(HelperConnection, ReceivesAreAtMostOneMebibyte) {
    Server server;
    Client client;
    auto c = connectPair(server, client);
    constexpr std::size_t messageSize = 4'000;
    constexpr int count = 3'000; // about 12 MB in one burst
    for (int i = 0; i < count; ++i) c.client.connection->send(video(messageSize, std::uint8_t(i)));
    // Its 3,145,745 bytes of data need at least four receives of at most 1 MiB, with the last one
    // partly filled.
    const auto big = video(3 * 1024 * 1024 + 17, 99);
    c.client.connection->send(big);
    ASSERT_TRUE(eventually([&] { return c.server.probe->messageCount() == count + 1; }));
    std::vector<std::int64_t> at;
    std::vector<HelperMessage> got;
    {
        // Copies both lists under one lock, so that entry i of the byte counts belongs to message
        // i.
        std::lock_guard hold(c.server.probe->lock);
        at = c.server.probe->receivedAtMessage;
        got = c.server.probe->messages;
    }
    const std::int64_t frame = std::int64_t(HelperProtocol::frame(video(messageSize)).size());
    // Stops before the big message, whose own frame is larger than the bound and would exceed it
    // rightly. The extra frame in the bound covers a message whose first bytes came with an
    // earlier receive.
    for (int i = 1; i < count; ++i) {
        EXPECT_LE(at[i] - at[i - 1], std::int64_t(HelperConnection::maxReceiveLength) + frame) << i;
    }
    EXPECT_EQ(got.back(), big);
    // Compares every 97th message, 31 in all from 0 to 2910. The value passed to video wraps at
    // 256, and a step of 97 keeps it changing between samples.
    for (int i = 0; i < count; i += 97) EXPECT_EQ(got[i], video(messageSize, std::uint8_t(i)));
}
