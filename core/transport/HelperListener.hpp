#pragma once

#include "core/dispatch/SerialQueue.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/NetworkError.hpp"
#include "core/transport/ServiceAdvertiser.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrik {

// A listening endpoint for helper connections: TLS 1.2 with the given pre-shared key and
// identity, optionally advertised by Bonjour. Accepted connections run on the listener's queue
// and are handed over unstarted. A connection that has sent nothing within `firstBytesTimeout`,
// or not completed its handshake within `handshakeTimeout`, is closed with a timeout error (never
// a TLS error). At most `maxPendingHandshakes` accepted connections, and `maxHandshakesPerPeer`
// of one source (sourceOf), are in their handshake at once: a new one makes the stalest of them
// give up, so connections held open can never keep a newer one out. A handshake whose key check
// waits for its owner (a pairing back-off) never gives up for a newer one and does not count
// against the listener's limit, only against its source's. A handshake given up ends with
// ECONNABORTED at its deadline (at most `maxParkedHandshakes` wait so): a close at once would only
// bring a held connection straight back. Handshakes closed for lack of room or time are reset, so
// that the peer never takes them for a refused key. Refused and failed handshakes are summed up
// through `log`, one line per `refusalLogInterval` at most.
class HelperListener : public std::enable_shared_from_this<HelperListener> {
    struct PrivateTag {};

public:
    using Service = BonjourService;
    enum Interfaces : std::uint8_t { anyInterface, loopbackOnly };

    static constexpr int maxPendingHandshakes = 16;
    static constexpr int maxHandshakesPerPeer = 4;
    static constexpr int maxParkedHandshakes = 256;
    static constexpr double defaultHandshakeTimeout = 10;
    static constexpr double defaultFirstBytesTimeout = 3;
    // A handshake that has not moved on for this long counts as stalled.
    static constexpr double stallTime = 1;
    static constexpr double defaultRefusalLogInterval = 60;

    // Port 0 means any free port. Throws HelperWireError invalid("port") for a value that is not
    // a port (outside 0...65535). Nothing is bound before start().
    static std::shared_ptr<HelperListener> make(std::span<const std::uint8_t> psk, std::string_view identity,
                                                std::int64_t port, std::optional<Service> service,
                                                std::shared_ptr<SerialQueue> queue,
                                                Interfaces interfaces = anyInterface);
    ~HelperListener();
    HelperListener(const HelperListener&) = delete;
    HelperListener& operator=(const HelperListener&) = delete;

    // Each accepted connection, unstarted. Without it, connections are closed at once.
    std::function<void(std::shared_ptr<HelperConnection>)> onConnection;
    // A failure after start() has returned; the listener is cancelled afterwards.
    std::function<void(const NetworkError&)> onFailure;
    // Settings read by start().
    double handshakeTimeout = defaultHandshakeTimeout;
    double firstBytesTimeout = defaultFirstBytesTimeout;
    double refusalLogInterval = defaultRefusalLogInterval;
    // Where the summaries of refused handshakes go (the owner's log); none without it. Called on
    // the queue, also when the listener ends with refusals not yet told.
    std::function<void(const std::string& line)> log;
    std::shared_ptr<ServiceAdvertiser> advertiser = ServiceAdvertiser::shared();

    // Binds, listens and advertises; returns the bound port. Throws the NetworkError of a port
    // in use or any other failure, after which the listener is cancelled.
    std::uint16_t start();
    // Stops accepting and withdraws the advertisement; from any thread.
    void cancel();
    // Makes the next accept fail with this errno, as the kernel reports it: the errors of peers
    // already gone cannot be provoked on demand, so tests inject them. From any thread.
    void failNextAccept(int code);
    // Takes a connected stream socket (one end of a socketpair) as a connection accepted from
    // `host`, for fuzzers that feed a peer's bytes in memory; the descriptor is the listener's
    // from then on. From any thread, once started.
    void adopt(int fd, std::string host);

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    // What an address is counted by: an IPv4 address itself (also IPv4-mapped); for IPv6 its /64
    // ("2001:db8::/64"), since one host may use any address of its /64; but a link-local address
    // whole, with its scope ("fe80::1%eth0"), since all devices on a link share fe80::/64.
    static std::string sourceOf(const std::string& address);

    struct Impl;
    HelperListener(PrivateTag, std::shared_ptr<SerialQueue> queue, std::shared_ptr<Impl> impl,
                   std::optional<Service> service, std::uint16_t port, Interfaces interfaces);

private:
    friend struct Impl;
    static std::shared_ptr<HelperConnection> wrap(std::shared_ptr<HelperConnection::Channel> channel,
                                                  std::shared_ptr<SerialQueue> queue, std::string host,
                                                  std::string endpoint, std::uint16_t port);

    const std::shared_ptr<SerialQueue> queue_; // outlives impl_, whose sockets live on its context
    const std::shared_ptr<Impl> impl_;
    const std::optional<Service> service_;
    const std::uint16_t port_;
    const Interfaces interfaces_;

    std::mutex registrationLock_; // guards the two below
    bool cancelled_ = false;
    std::unique_ptr<ServiceAdvertiser::Registration> registration_;
};

} // namespace veltrik
