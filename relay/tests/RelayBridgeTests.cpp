// The bridge between a relay-side connection and a loopback listener, with plain sockets as both
// far ends: "far" stands for the controller behind the relay, "local" for the helper's listener.
#include "relay/RelayBridge.hpp"
#include "relay/tests/RelayTestSupport.hpp"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>

using namespace veltrik;
using namespace veltrik::test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The same seed gives the same bytes on each run, so a failure can be repeated. The two directions
// use different seeds, which makes data sent back the wrong way show up as a mismatch.
std::string pattern(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = char(random());
    return data;
}

} // namespace

// A send made on the connection's own queue is written before one another thread makes after it,
// even while the queue is still busy with the work that made the first; a send after a cancel
// still completes later, not inside the call.
TEST(StreamConnection, SendsAreWrittenInCallOrderFromTheQueueAndFromOtherThreads) {
    RelaySide relay;
    // The whole block occupies the queue, and the second thread is joined inside it. The send from
    // that thread therefore has to return without waiting for the queue, or the join would never
    // end.
    relay.queue->runSync([&] {
        relay.connection->send(bytes("left"), nullptr);
        std::thread([&] { relay.connection->send(bytes("far"), nullptr); }).join();
    });
    EXPECT_EQ(readExactly(relay.far, 7), "leftfar");

    std::atomic<bool> completed{false}, inside{false};
    std::optional<NetworkError> failure;
    relay.queue->runSync([&] {
        relay.connection->cancelNow();
        relay.connection->send(bytes("late"), [&](std::optional<NetworkError> error) {
            failure = error;
            completed = true;
        });
        // Taken while the queue is still inside this block, directly after send returned. If the
        // completion ran within the call, this would already be true.
        inside = completed.load();
    });
    EXPECT_FALSE(inside);
    // The failure is written before the atomic flag is set, so it may be read once the flag has
    // been seen as true.
    ASSERT_TRUE(waitUntil([&] { return completed.load(); }));
    EXPECT_TRUE(failure.has_value());
}

TEST(RelayBridge, TheLeftoverArrivesFirstAndCountsInNeitherDirection) {
    // The empty leftover is run too: the bridge must then start with the relay's own bytes and not
    // stall on a first write of nothing.
    for (const std::string leftover : {"LEFT", ""}) {
        RelaySide relay;
        LocalListener listener;
        asio::write(relay.far, asio::buffer(std::string("ABC"))); // before the local side is even accepted
        auto bridge = RelayBridge::make(relay.connection, bytes(leftover), listener.port());
        listener.accept();
        // With "LEFT" this reads 4 plus 3 bytes. "ABC" was already waiting in the socket before
        // the bridge existed, so the order shows that the leftover is written before anything read
        // from the relay.
        EXPECT_EQ(readExactly(listener.local, leftover.size() + 3), leftover + "ABC");
        asio::write(listener.local, asio::buffer(std::string("xy")));
        EXPECT_EQ(readExactly(relay.far, 2), "xy");
        // A to B runs from the relay to the local side: 3 for "ABC", without the 4 leftover bytes.
        // The counters are polled because the test may see the bytes before they are counted.
        EXPECT_TRUE(waitUntil([&] { return bridge->bytesAtoB() == 3 && bridge->bytesBtoA() == 2; }));
        bridge->close();
    }
}

TEST(RelayBridge, CarriesSixteenMebibytesEachWayThroughASlowReader) {
    RelaySide relay;
    LocalListener listener;
    auto bridge = RelayBridge::make(relay.connection, {}, listener.port());
    listener.accept();
    constexpr std::size_t size = 16 << 20;
    const std::string toLocal = pattern(size, 1), toFar = pattern(size, 2);
    std::string atLocal, atFar;
    // Both writers need threads of their own. A blocking write of this size cannot finish until
    // the other end reads, so writing and reading in turn on one thread could hang.
    std::thread farWriter([&] { asio::write(relay.far, asio::buffer(toLocal)); });
    std::thread localWriter([&] { asio::write(listener.local, asio::buffer(toFar)); });
    // Each read takes at most 256 KiB and then rests, so 16 MiB need at least 64 rounds. The
    // sender outruns this reader, and the bridge has to hold back without losing or reordering
    // bytes.
    std::thread slowReader([&] {
        std::string chunk(256 << 10, '\0');
        while (atLocal.size() < size) {
            const auto count = listener.local.read_some(asio::buffer(chunk));
            atLocal.append(chunk, 0, count);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    atFar = readExactly(relay.far, size);
    farWriter.join();
    localWriter.join();
    slowReader.join();
    // Compared as a boolean so that a failure does not print two strings of 16 MiB.
    EXPECT_TRUE(atLocal == toLocal);
    EXPECT_TRUE(atFar == toFar);
    EXPECT_EQ(std::hash<std::string>{}(atLocal), std::hash<std::string>{}(toLocal));
    EXPECT_EQ(bridge->bytesAtoB(), size);
    EXPECT_EQ(bridge->bytesBtoA(), size);
    bridge->close();
}

TEST(RelayBridge, AnEndOnEitherSideDeliversTheLastBytesAndClosesBoth) {
    for (const bool relayEnds : {true, false}) {
        RelaySide relay;
        LocalListener listener;
        auto bridge = RelayBridge::make(relay.connection, {}, listener.port());
        std::atomic<int> closes{0};
        bridge->setOnClose([&] { ++closes; });
        listener.accept();
        auto& ending = relayEnds ? relay.far : listener.local;
        auto& other = relayEnds ? listener.local : relay.far;
        asio::write(ending, asio::buffer(std::string("12345")));
        // Ends only the sending half; this socket could still receive. The later check that it too
        // reaches its end therefore depends on the bridge closing both sides.
        ending.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(readExactly(other, 5), "12345");
        EXPECT_TRUE(endsWithoutMoreBytes(other));
        EXPECT_TRUE(endsWithoutMoreBytes(ending)); // no half-closed state
        EXPECT_TRUE(waitUntil([&] { return closes == 1; }));
        EXPECT_EQ(relayEnds ? bridge->bytesAtoB() : bridge->bytesBtoA(), 5u);
        bridge->close();
        // A second callback could arrive late, so the test waits briefly after the extra close
        // before it looks at the count again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(closes, 1);
    }
}

TEST(RelayBridge, ConcurrentClosesRunOnCloseOnce) {
    RelaySide relay;
    LocalListener listener;
    auto bridge = RelayBridge::make(relay.connection, {}, listener.port());
    std::atomic<int> closes{0};
    bridge->setOnClose([&] { ++closes; });
    listener.accept();
    std::vector<std::thread> closers;
    // Eight explicit closes race with the one set off by the far end, so the bridge must pick a
    // single winner across threads and its own queue.
    for (int i = 0; i < 8; ++i) closers.emplace_back([&] { bridge->close(); });
    relay.far.close(); // and a completion that closes as well
    for (auto& t : closers) t.join();
    EXPECT_TRUE(endsWithoutMoreBytes(listener.local));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(closes, 1);
}

TEST(RelayBridge, ALocalSideThatCannotConnectClosesTheBridge) {
    RelaySide relay;
    // The listener lives just long enough to supply a port number. Once it is gone nothing accepts
    // there, and the bridge's connection attempt fails.
    std::uint16_t port;
    {
        LocalListener gone;
        port = gone.port();
    }
    auto bridge = RelayBridge::make(relay.connection, bytes("left"), port);
    EXPECT_TRUE(endsWithoutMoreBytes(relay.far));
    std::atomic<int> closes{0};
    bridge->setOnClose([&] { ++closes; }); // closed already: called at once
    // No waiting here: the callback has to run inside setOnClose, or an owner that registers late
    // would not learn of the close.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(bridge->bytesAtoB(), 0u);
}
