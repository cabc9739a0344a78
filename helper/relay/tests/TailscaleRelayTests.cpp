// The Tailscale port relay on 127.0.0.1 and ::1 in front of an echo server of the test.
#include "helper/base/Console.hpp"
#include "helper/relay/TailscaleRelay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

using namespace veltrik;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Drives the relay through real sockets on loopback: a Client connects to a listener, the relay
// joins it to a server inside the test, usually an EchoServer, and the bytes return the same way.
// Except in the taken-port test, port 0 is passed, so the kernel picks free ports and boundPorts()
// after start() says where to connect. The relay works on threads of its own, so an ending is
// polled with waitUntil rather than checked once. ConsoleLines and the thread names make its
// logging and threads visible.
const TailscaleRelay::BindAddresses loopback{"127.0.0.1", "::1"};

// The condition is tested before the deadline, so one that already holds succeeds even with 0
// seconds. The steady clock keeps a change of the system time from shortening or stretching the
// wait.
bool waitUntil(const std::function<bool()>& condition, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Echoes every connection on 127.0.0.1 and tells when one has ended.
class EchoServer {
public:
    // Port 0 lets the kernel choose; port() reads the choice back. The thread starts in the body,
    // when every member it uses has been constructed.
    EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] {
            for (;;) {
                auto socket = std::make_shared<tcp::socket>(io_);
                boost::system::error_code error;
                acceptor_.accept(*socket, error);
                // The way out of the loop: the destructor's shutdown of the listening socket makes
                // the blocked accept fail.
                if (error) return;
                ++accepted;
                std::lock_guard hold(lock_);
                // This share keeps the socket and its descriptor alive after its echo loop has
                // ended, so the destructor can still call shutdown on it.
                sockets_.push_back(socket);
                echoes_.emplace_back([this, socket] {
                    char buffer[4096];
                    boost::system::error_code error;
                    for (;;) {
                        const auto count = socket->read_some(asio::buffer(buffer), error);
                        if (error) break;
                        asio::write(*socket, asio::buffer(buffer, count), error);
                        if (error) break;
                    }
                    // Reached after an orderly end, a reset or a failed write alike, so it counts
                    // every finished connection once.
                    ++ended;
                });
            }
        });
    }
    ~EchoServer() {
        boost::system::error_code ignored;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // The accept thread has to be gone first: after this join nothing adds to sockets_ or
        // echoes_, so the shutdowns below reach every connection and no echo thread is left
        // unjoined.
        thread_.join();
        {
            std::lock_guard hold(lock_);
            for (auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
        }
        // The shutdown above wakes echo threads blocked in a read; without it these joins could
        // wait forever.
        for (auto& echo : echoes_) echo.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::atomic<int> accepted{0}, ended{0};

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex lock_;
    std::list<std::shared_ptr<tcp::socket>> sockets_;
    std::list<std::thread> echoes_;
};

struct Client {
    // Throws when the connection fails. The kernel completes the handshake from the listen queue,
    // so connecting succeeds even where the relay then closes the connection at once.
    Client(const char* host, std::uint16_t port) : socket(io) { socket.connect({asio::ip::make_address(host), port}); }
    // Reads back exactly as many bytes as were written and throws if the connection ends before
    // that.
    std::string roundTrip(const std::string& text) {
        asio::write(socket, asio::buffer(text));
        std::string back(text.size(), '\0');
        asio::read(socket, asio::buffer(back));
        return back;
    }
    bool closedByPeer() {
        char byte;
        boost::system::error_code error;
        // Blocks until a byte or an end arrives. An orderly end and a reset both count as closed;
        // a received byte does not.
        return socket.read_some(asio::buffer(&byte, 1), error) == 0 && error;
    }
    asio::io_context io;
    tcp::socket socket;
};

bool refuses(const char* host, std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address(host), port}, error);
    // Only a refusal counts; a timeout or another error gives false, as does a successful
    // connection.
    return error == asio::error::connection_refused;
}

// Console lines while it lives.
class ConsoleLines {
public:
    ConsoleLines() : file_(std::tmpfile()) {
        consoleLogging = true;
        setConsoleStream(file_);
    }
    ~ConsoleLines() {
        // The console lets go of the file before it is closed, so no later line is written to a
        // closed stream.
        setConsoleStream(nullptr);
        consoleLogging = false;
        std::fclose(file_);
    }
    // Returns everything logged since construction, not just the new lines. Reading to the end
    // leaves the position there, so later log lines are appended.
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        for (int c; (c = std::fgetc(file_)) != EOF;) out += char(c);
        return out;
    }

private:
    std::FILE* file_;
};

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread can end between the listing and this read; its name is then empty and matches
        // nothing.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

int threadsNamed(const std::string& name) {
    const auto names = threadNames();
    return int(std::count(names.begin(), names.end(), name));
}

} // namespace

TEST(TailscaleRelay, ForwardsEachFamilyToTheTargetAndLogsThePeer) {
    EchoServer echo;
    ConsoleLines console;
    auto relay = TailscaleRelay::make(0, [&] { return echo.port(); }, loopback);
    EXPECT_EQ(relay->start(), std::nullopt);
    const auto ports = relay->boundPorts();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_NE(console.text().find("Tailscale relay on port 0: 2 listener(s)\n"), std::string::npos);
    Client v4("127.0.0.1", ports[0]);
    EXPECT_EQ(v4.roundTrip("over IPv4"), "over IPv4");
    Client v6("::1", ports[1]);
    EXPECT_EQ(v6.roundTrip("over IPv6"), "over IPv6");
    EXPECT_NE(console.text().find("Relay connection from 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(console.text().find("Relay connection from ::1\n"), std::string::npos);
    // Linux keeps 15 bytes of a thread name.
    EXPECT_EQ(threadsNamed("veltrik.relay.a"), 2);
    // Two connections with one pump for each direction make 2 x 2 = 4 threads; the accept threads
    // are one per listener.
    EXPECT_EQ(threadsNamed("veltrik.relay.p"), 4);
    relay->stop();
    EXPECT_TRUE(waitUntil([] { return threadsNamed("veltrik.relay.a") == 0; }));
}

TEST(TailscaleRelay, NoTargetClosesTheConnectionAndTheLoopGoesOn) {
    EchoServer echo;
    std::atomic<std::uint16_t> target{0};
    auto relay = TailscaleRelay::make(0, [&] { return target.load(); }, loopback);
    ASSERT_EQ(relay->start(), std::nullopt);
    const auto port = relay->boundPorts()[0];
    Client refused("127.0.0.1", port);
    EXPECT_TRUE(refused.closedByPeer());
    // Changed only after the first client has seen its close, so that connection was certainly
    // judged with target 0. The next one asks again and gets the echo port.
    target = echo.port();
    Client served("127.0.0.1", port);
    EXPECT_EQ(served.roundTrip("x"), "x");
    relay->stop();
}

TEST(TailscaleRelay, ATakenPortGivesBothBindTextsIPv4First) {
    asio::io_context io;
    // Holds one port number on both loopback addresses, so that both of the relay's binds fail and
    // start() has two texts to join.
    tcp::acceptor v4(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = v4.local_endpoint().port();
    tcp::acceptor v6(io);
    v6.open(tcp::v6());
    v6.set_option(asio::ip::v6_only(true));
    v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), port));
    v6.listen();
    auto relay = TailscaleRelay::make(port, [] { return std::uint16_t(1); }, loopback);
    const std::string p = std::to_string(port);
    EXPECT_EQ(relay->start(), "bind IPv4 port " + p + ": Address already in use; bind IPv6 port " + p +
                                  ": Address already in use");
    EXPECT_TRUE(relay->boundPorts().empty());
}

TEST(TailscaleRelay, OneFamilyIsEnoughAndTheConsoleNamesTheOther) {
    EchoServer echo;
    ConsoleLines console;
    auto relay = TailscaleRelay::make(0, [&] { return echo.port(); }, {"127.0.0.1", ""});
    EXPECT_EQ(relay->start(), std::nullopt);
    EXPECT_NE(console.text().find("Tailscale relay on port 0: 1 listener(s) (bind IPv6 port 0: no Tailscale address)\n"),
              std::string::npos)
        << console.text();
    Client client("127.0.0.1", relay->boundPorts()[0]);
    EXPECT_EQ(client.roundTrip("one"), "one");
    relay->stop();
}

TEST(TailscaleRelay, StopRefusesNewConnectionsAndKeepsTheOpenOnes) {
    EchoServer echo;
    auto relay = TailscaleRelay::make(0, [&] { return echo.port(); }, loopback);
    ASSERT_EQ(relay->start(), std::nullopt);
    const auto ports = relay->boundPorts();
    Client client("127.0.0.1", ports[0]);
    EXPECT_EQ(client.roundTrip("before"), "before");
    relay->stop();
    relay->stop();
    // Polled because the listeners may close a moment after stop() returns.
    EXPECT_TRUE(waitUntil([&] { return refuses("127.0.0.1", ports[0]) && refuses("::1", ports[1]); }));
    EXPECT_EQ(client.roundTrip("after"), "after");

    // The client closes: the upstream connection is ended too.
    client.socket.close();
    EXPECT_TRUE(waitUntil([&] { return echo.ended == 1 && relay->activeConnections() == 0; }));
}

TEST(TailscaleRelay, CapsItsConnections) {
    EchoServer echo;
    auto relay = TailscaleRelay::make(0, [&] { return echo.port(); }, loopback, 1);
    ASSERT_EQ(relay->start(), std::nullopt);
    const auto port = relay->boundPorts()[0];
    Client first("127.0.0.1", port);
    // The completed round trip proves that the first connection already fills the cap of 1 before
    // the second one arrives.
    EXPECT_EQ(first.roundTrip("1"), "1");
    Client second("127.0.0.1", port);
    EXPECT_TRUE(second.closedByPeer());
    // The surplus client was closed without a connection to the target being opened for it.
    EXPECT_EQ(echo.accepted, 1);
    relay->stop();
}

// On Linux a write to a connection that the peer has reset raises SIGPIPE, which ends the process
// by default. The endless talker makes sure that the relay still has bytes to write when the
// client goes.
TEST(TailscaleRelay, AWriteToAPeerThatHasGoneDoesNotEndTheProcess) {
    // A target that keeps talking to a client that has reset its connection.
    asio::io_context io;
    tcp::acceptor talker(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::atomic<int> talkerSocket{-1};
    std::thread talking([&] {
        tcp::socket socket(io);
        talker.accept(socket);
        // Published for the shutdown at the end of the test, which runs on another thread.
        talkerSocket = socket.native_handle();
        const std::string chunk(65536, 'z');
        boost::system::error_code error;
        while (!error) asio::write(socket, asio::buffer(chunk), error);
    });
    auto relay = TailscaleRelay::make(0, [&] { return talker.local_endpoint().port(); }, loopback);
    ASSERT_EQ(relay->start(), std::nullopt);
    {
        Client client("127.0.0.1", relay->boundPorts()[0]);
        char some[1024];
        // Waits until bytes have come through, so the reset hits a relay in the middle of copying.
        asio::read(client.socket, asio::buffer(some));
        client.socket.set_option(asio::socket_base::linger(true, 0)); // a reset, not an orderly end
        client.socket.close();
    }
    // Both pumps end, the one that wrote to the reset client included, and the process lives on.
    EXPECT_TRUE(waitUntil([&] { return relay->activeConnections() == 0; }));
    ::shutdown(talkerSocket.load(), SHUT_RDWR); // the talker may sit on a closed window: wake it
    talking.join();
    relay->stop();
}
