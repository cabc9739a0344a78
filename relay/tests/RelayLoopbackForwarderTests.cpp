// The controller side's loopback forwarder over a relay-side connection whose far end is a plain
// socket of the test.
#include "relay/RelayLoopbackForwarder.hpp"
#include "relay/tests/RelayTestSupport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

using namespace veltrik;
using namespace veltrik::test;

namespace {

tcp::socket connectTo(asio::io_context& io, std::uint16_t port) {
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    return socket;
}

bool refuses(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    return error == asio::error::connection_refused;
}

// Reads until the peer ends the stream or `seconds` pass without a byte: what was read, and
// whether the stream ended.
std::pair<std::string, bool> drain(tcp::socket& socket, double seconds) {
    std::string data;
    char chunk[65536];
    for (;;) {
        pollfd ready{socket.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, int(seconds * 1000)) <= 0) return {data, false};
        boost::system::error_code error;
        const auto count = socket.read_some(asio::buffer(chunk), error);
        data.append(chunk, count);
        if (error) return {data, true};
    }
}

} // namespace

TEST(RelayLoopbackForwarder, BridgesTheFirstLocalConnectionWithTheLeftoverFirst) {
    RelaySide relay;
    auto [forwarder, port] = RelayLoopbackForwarder::start({relay.connection, bytes("left")});
    ASSERT_NE(port, 0);
    std::atomic<int> closes{0};
    forwarder->onClose = [&] { ++closes; };
    asio::io_context io;
    auto client = connectTo(io, port);
    asio::write(relay.far, asio::buffer(std::string("far")));
    EXPECT_EQ(readExactly(client, 7), "leftfar");
    asio::write(client, asio::buffer(std::string("near")));
    EXPECT_EQ(readExactly(relay.far, 4), "near");

    // A second client is closed at once and never reaches the relay.
    auto second = connectTo(io, port);
    asio::write(second, asio::buffer(std::string("intruder")));
    EXPECT_TRUE(endsWithoutMoreBytes(second));
    asio::write(client, asio::buffer(std::string("!")));
    EXPECT_EQ(readExactly(relay.far, 1), "!");

    // The relay side ends: the client is closed, the listener too, and onClose runs once.
    relay.far.close();
    EXPECT_TRUE(endsWithoutMoreBytes(client));
    EXPECT_TRUE(waitUntil([&] { return closes == 1; }));
    EXPECT_TRUE(waitUntil([&] { return refuses(port); }));
    forwarder->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(closes, 1);
}

TEST(RelayLoopbackForwarder, StopBeforeAnyClientClosesOnlyTheListener) {
    RelaySide relay;
    auto [forwarder, port] = RelayLoopbackForwarder::start({relay.connection, {}});
    std::atomic<int> closes{0};
    forwarder->onClose = [&] { ++closes; };
    forwarder->stop();
    EXPECT_TRUE(waitUntil([&] { return refuses(port); }));
    forwarder->stop();
    EXPECT_EQ(forwarder->bridge(), nullptr);
    EXPECT_EQ(closes, 0);
}

TEST(RelayLoopbackForwarder, StopWithABridgeClosesBothSidesOnce) {
    RelaySide relay;
    auto [forwarder, port] = RelayLoopbackForwarder::start({relay.connection, {}});
    std::atomic<int> closes{0};
    forwarder->onClose = [&] { ++closes; };
    asio::io_context io;
    auto client = connectTo(io, port);
    asio::write(client, asio::buffer(std::string("hi")));
    EXPECT_EQ(readExactly(relay.far, 2), "hi");
    ASSERT_NE(forwarder->bridge(), nullptr);
    forwarder->stop();
    EXPECT_TRUE(endsWithoutMoreBytes(client));
    EXPECT_TRUE(endsWithoutMoreBytes(relay.far));
    EXPECT_TRUE(waitUntil([&] { return closes == 1; }));
    forwarder->stop();
    EXPECT_EQ(closes, 1);
}

// A stop between the accept and the end of the leftover's write: the leftover is far larger than
// the socket buffers, so its write cannot end before the client reads it all.
TEST(RelayLoopbackForwarder, AStopWhileTheLeftoverIsWrittenLeavesNothingRunning) {
    const std::string leftover(8 << 20, 'L');
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        RelaySide relay;
        auto [forwarder, port] = RelayLoopbackForwarder::start({relay.connection, bytes(leftover)});
        std::atomic<int> closes{0};
        forwarder->onClose = [&] { ++closes; };
        asio::io_context io;
        auto client = connectTo(io, port);
        ASSERT_EQ(readExactly(client, 1), "L"); // accepted, and the leftover's write under way
        forwarder->stop();
        const int closesAtStop = closes;
        EXPECT_EQ(closesAtStop, 1) << "the bridge was there to close";

        // Nothing the relay sends from now on reaches the client, whose stream ends.
        boost::system::error_code ignored;
        asio::write(relay.far, asio::buffer(std::string("late")), ignored);
        const auto [read, ended] = drain(client, 5);
        EXPECT_TRUE(ended);
        EXPECT_EQ(read.find_first_not_of('L'), std::string::npos) << "relay bytes after the stop";
        EXPECT_LT(read.size() + 1, leftover.size()) << "the leftover's write went on after the stop";
        // The bridge made at the accept was closed by the stop: the relay side ends too.
        EXPECT_NE(forwarder->bridge(), nullptr);
        EXPECT_TRUE(drain(relay.far, 5).second) << "the relay side stays open";
        EXPECT_EQ(closes, closesAtStop) << "onClose after stop returned";
    }
}

// A stop racing the accept itself: whichever comes first, no bridge runs afterwards and onClose
// never comes after stop returned.
TEST(RelayLoopbackForwarder, AStopRacingTheAcceptStartsNothing) {
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        RelaySide relay;
        auto [forwarder, port] = RelayLoopbackForwarder::start({relay.connection, bytes("left")});
        std::atomic<int> closes{0};
        forwarder->onClose = [&] { ++closes; };
        asio::io_context io;
        auto client = connectTo(io, port);
        forwarder->stop();
        const int closesAtStop = closes;
        boost::system::error_code ignored;
        asio::write(relay.far, asio::buffer(std::string("late")), ignored);
        const auto [read, ended] = drain(client, 5);
        EXPECT_TRUE(ended);
        EXPECT_EQ(read.find("late"), std::string::npos);
        // A bridge made before the stop was closed by it, relay side and all.
        if (forwarder->bridge()) {
            EXPECT_EQ(closesAtStop, 1);
            EXPECT_TRUE(drain(relay.far, 5).second) << "the relay side stays open";
        } else {
            EXPECT_EQ(closesAtStop, 0);
        }
        forwarder->stop();
        EXPECT_EQ(closes, closesAtStop);
    }
}
