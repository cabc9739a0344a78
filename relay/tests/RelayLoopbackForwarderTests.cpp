// The controller side's loopback forwarder over a relay-side connection whose far end is a plain
// socket of the test.
#include "relay/RelayLoopbackForwarder.hpp"
#include "relay/tests/RelayTestSupport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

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
