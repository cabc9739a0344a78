#pragma once

// The connection's machinery, shared by HelperConnection and HelperListener only.

#include "core/wire/HelperFrameDecoder.hpp"
#include "core/transport/HandshakeRefusals.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/TLSContext.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

typedef struct bio_st BIO;

namespace veltrik {

// TCP options of helper connections: no delay, keepalive with a short idle time, video traffic class.
void applySocketOptions(boost::asio::ip::tcp::socket& socket, const HelperTLS::Parameters& parameters);
// An address as text; IPv4 peers of a dual-stack socket appear as IPv4.
std::string addressText(const boost::asio::ip::address& address);
std::string endpointText(const std::string& host, bool isIPv6, std::uint16_t port);

// The socket, the TLS session over memory buffers, and the send queue. Kept alive by its pending
// operations, so it outlives a released HelperConnection long enough to close cleanly. Everything
// runs on the queue's thread except the atomics and what `lock` guards.
struct HelperConnection::Channel : std::enable_shared_from_this<HelperConnection::Channel> {
    struct Outgoing {
        Bytes frame;
        std::size_t offset = 0; // bytes already handed to TLS
        Completion completion;
    };

    enum class Phase { idle, connecting, handshaking, open };
    using Clock = std::chrono::steady_clock;
    // How an accepted connection's handshake ended: completed, cancelled by its owner, or refused.
    struct HandshakeEnd {
        bool completed = false;
        std::optional<HandshakeRefusals::Kind> refusal; // absent for a cancel by the owner
    };

    Channel(boost::asio::io_context& io, std::shared_ptr<TLSContext> tls);
    Channel(boost::asio::ip::tcp::socket socket, std::shared_ptr<TLSContext> tls);
    ~Channel();

    void begin();
    // Accepted connections: closes the handshake after `timeout`, or after `firstBytesTimeout`
    // when not one byte has come by then.
    void armHandshakeDeadline(double timeout, double firstBytesTimeout);
    // Gives up a handshake to make room for a newer connection.
    void evict();
    // Closes an accepted connection with a reset: turned away for lack of room or time, which its
    // peer must not take for a refused key (a TLS failure or an orderly end would say so).
    void abort(NetworkError error);
    void enqueue(Outgoing item);
    // The connection's one closing step: marks it closed, tears the transport down and, when
    // `notify`, reports the end to the owner.
    void close(std::optional<NetworkError> error, bool notify = true);
    // The owner is gone: send what is queued, then close without telling anyone.
    void release();

    // Unit accounting of a frame whose sending has finished (or failed).
    void complete(Outgoing& item, const std::optional<NetworkError>& error);

    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::resolver resolver;
    boost::asio::steady_timer deadline; // the outgoing connection attempt, or an accepted handshake
    boost::asio::steady_timer linger;   // bounds a graceful close
    const std::shared_ptr<TLSContext> tls;
    std::weak_ptr<HelperConnection> owner;
    std::string host;        // outgoing only
    std::uint16_t port = 0;  // outgoing only

    SSL* ssl = nullptr;
    BIO* input = nullptr;  // ciphertext from the peer, owned by ssl
    BIO* output = nullptr; // ciphertext for the peer, owned by ssl

    Phase phase = Phase::idle;
    bool started = false;
    bool closed = false;
    bool reading = false;
    bool writing = false;
    bool draining = false;  // closed, flushing the last records and waiting for the peer's end
    bool finSent = false;
    bool broken = false;    // the socket itself failed; nothing more can be written
    bool tlsFailed = false; // the TLS session failed; it may still have an alert to send
    bool releasing = false;
    std::atomic<bool> cancelRequested{false};
    std::function<void(const HandshakeEnd&)> handshakeSettled; // set by a listener: frees its handshake slot

    // The handshake of an accepted connection, for its deadlines and the listener's choice of
    // which stalled handshake to close.
    Clock::time_point handshakeDue{};
    Clock::time_point firstBytesDue{};
    Clock::time_point lastProgress{}; // accepted, or the handshake last moved on
    int progressSteps = 0;
    bool gotBytes = false;
    bool keyExchangeArrived = false; // bytes of the peer's key exchange have come
    bool keyCheckHeld = false;   // the peer's key exchange waits for the owner's go-ahead
    Clock::duration timeLeftAtHold{};
    bool keyCheckPassed = false;
    bool parked = false;         // evicted: no longer handshaking, closed at its deadline
    std::optional<HandshakeRefusals::Kind> refusal; // why the handshake is being closed

    HelperFrameDecoder decoder;
    std::vector<std::uint8_t> readBuffer;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> writeBuffer;
    std::deque<Outgoing> queued;
    std::vector<Outgoing> batch; // frames whose ciphertext is being written

    mutable std::mutex lock; // guards inFlight only
    std::int64_t inFlight = 0;
    std::atomic<std::int64_t> received{0};

private:
    void connectOut();
    void beginTLS();
    void advanceHandshake();
    void handshakeDone();
    void settle(bool completed);
    void waitForDeadline();
    bool holdForKeyCheck();
    bool keyExchangeComplete();
    void resumeAfterKeyCheck();
    void readMore();
    void onRead(const boost::system::error_code& error, std::size_t length);
    void readPlaintext();
    void deliver(std::size_t length);
    void flushOutput();
    void onWritten(const boost::system::error_code& error);
    void finishRelease();
    void shutdownTransport();
    void closeSocket();
    void failTLS(const char* fallback);
};

} // namespace veltrik
