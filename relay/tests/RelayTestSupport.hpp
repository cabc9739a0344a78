/*
 * Gives the relay tests blocking helpers over asynchronous code and real loopback sockets. A
 * dial's callback is turned into a returned result, and a condition can be polled until a
 * deadline. RelaySide joins a TcpConnection, driven on its own queue, to a plain socket that the
 * test reads and writes directly. LocalListener offers a port first and accepts later, when the
 * test asks.
 */
#pragma once

#include "relay/RelayDialer.hpp"
#include "relay/StreamConnection.hpp"
#include "relay/testing/FakeRendezvousService.hpp"

#include <boost/asio/read.hpp>

#include <chrono>
#include <future>
#include <optional>

namespace veltrik::test {

// Dials and waits for the one outcome.
inline RelayDialer::Result dialAndWait(RelayDialer& dialer, const RelaySessionOffer& offer, const RelayTrust& trust,
                                       double timeout) {
    // Shared with the callback, because the callback may run after this function has given up
    // waiting. A second call would make set_value throw, so the dialer must report exactly once.
    auto promise = std::make_shared<std::promise<RelayDialer::Result>>();
    auto future = promise->get_future();
    dialer.dial(offer, trust, timeout, [promise](RelayDialer::Result result) { promise->set_value(std::move(result)); });
    // The extra 20 seconds let the dialer report its own timeout first. A dial that never reports
    // becomes an error result, so the test fails and does not hang.
    if (future.wait_for(std::chrono::duration<double>(timeout + 20)) != std::future_status::ready)
        return RelayError::relayProtocol("test: the dial never completed");
    return future.get();
}

inline std::shared_ptr<RelayDialer> loopbackDialer() {
    RelayDialer::Options options;
    options.allowLocalHosts = true;
    options.retryDelay = 0.1;
    return RelayDialer::make(options);
}

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline bool waitUntil(const std::function<bool()>& condition, double seconds = 10) {
    return FakeRendezvousService::waitUntil(condition, seconds);
}

inline tcp::acceptor loopbackAcceptor(asio::io_context& io) {
    // Port 0 lets the system choose a free port, so tests can run side by side. The socket listens
    // from here on, and clients can connect before accept is called.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor;
}

// A relay side that is a plain connection on a queue of its own, and the socket at its far end.
struct RelaySide {
    RelaySide() : acceptor(loopbackAcceptor(io)), far(io) {
        connection = std::make_shared<TcpConnection>(queue, nullptr);
        // The blocking connect completes through the listen backlog, so accept can follow on this
        // same thread without a deadlock. The connection is marked ready only once its socket is
        // connected.
        queue->runSync([&] {
            connection->lowest().connect(acceptor.local_endpoint());
            connection->markReady();
        });
        acceptor.accept(far);
    }
    // Declared first because the acceptor and the socket are built on it and must be destroyed
    // before it.
    asio::io_context io;
    tcp::acceptor acceptor;
    tcp::socket far;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("quorvantel.relay.dial");
    std::shared_ptr<TcpConnection> connection;
};

// The helper's listener stand-in.
struct LocalListener {
    LocalListener() : acceptor(loopbackAcceptor(io)), local(io) {}
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    void accept() { acceptor.accept(local); }
    asio::io_context io;
    tcp::acceptor acceptor;
    tcp::socket local;
};

// Blocks until count bytes have come and leaves later ones in the socket. If the stream ends
// early, asio::read throws.
inline std::string readExactly(tcp::socket& socket, std::size_t count) {
    std::string data(count, '\0');
    asio::read(socket, asio::buffer(data));
    return data;
}

// True when the peer has ended the stream (a read gives no bytes).
inline bool endsWithoutMoreBytes(tcp::socket& socket) {
    char byte;
    boost::system::error_code error;
    // Blocks until a byte or the end arrives. A reset counts as an end too, and a byte that does
    // arrive is consumed.
    const auto count = socket.read_some(asio::buffer(&byte, 1), error);
    return count == 0 && error;
}

} // namespace veltrik::test
