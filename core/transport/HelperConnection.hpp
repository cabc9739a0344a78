#pragma once

#include "core/dispatch/SerialQueue.hpp"
#include "core/wire/HelperMessage.hpp"
#include "core/wire/HelperWireError.hpp"
#include "core/transport/HelperTLS.hpp"
#include "core/transport/NetworkError.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veltrik {

class HelperListener;

// One helper-protocol connection: TCP, TLS 1.2 with a pre-shared key, and length-prefixed frames.
// Every callback, send completion and close runs on the connection's queue. Set the callbacks,
// then start(). The connection ends exactly once, reported through onClose (no error for an
// orderly end, a local cancel or a malformed frame from the peer). Releasing the object closes
// the connection quietly once what was already sent has gone out; its callbacks no longer run.
class HelperConnection : public std::enable_shared_from_this<HelperConnection> {
    struct PrivateTag {};

public:
    using Error = NetworkError;
    using Completion = std::function<void(const std::optional<NetworkError>&)>;

    // Largest number of received bytes handed to the frame decoder at once.
    static constexpr std::size_t maxReceiveLength = 1'048'576;

    // An outgoing connection to a host name or address. A port value the network layer cannot
    // use (outside 0...65535) is replaced by the default port. Nothing happens before start().
    static std::shared_ptr<HelperConnection> make(std::string host, std::int64_t port,
                                                  HelperTLS::Parameters parameters,
                                                  std::shared_ptr<SerialQueue> queue);
    ~HelperConnection();
    HelperConnection(const HelperConnection&) = delete;
    HelperConnection& operator=(const HelperConnection&) = delete;

    // Called once the TLS handshake has completed, before the first message is delivered.
    std::function<void()> onReady;
    // Each decoded message, in wire order.
    std::function<void(const HelperMessage&)> onMessage;
    // Once, when the connection ends. Afterwards the three callbacks are dropped.
    std::function<void(const std::optional<NetworkError>&)> onClose;
    // Just before a malformed frame from the peer ends the connection: the decoder's error and the
    // frame's length field. onClose follows, with no error.
    std::function<void(const HelperWireError&, std::uint32_t frameLength)> onRejectedFrame;
    // Accepted connections: called on the queue when the peer's key is about to be checked (its
    // key exchange has arrived); the handshake goes on once `proceed` is called, from any thread.
    // It waits at most `keyCheckAllowance` seconds for that, and is then reset as timed out; its own
    // deadline stands still meanwhile. Set before start().
    std::function<void(std::function<void()> proceed)> beforeKeyCheck;
    double keyCheckAllowance = 0;

    // Connects (outgoing) or begins the server handshake (accepted). Only the first call counts.
    void start();
    // Ends the connection; onClose follows on the queue with no error. From any thread, any number
    // of times. No message is delivered after it returns.
    void cancel();
    // Accepted connections: ends the connection at once with a reset, before any TLS alert, for a
    // handshake turned away for lack of room or time, so that the peer never takes it for a key
    // that did not match. onClose follows with ECONNABORTED. From any thread.
    void refuse();
    // Accepted connections: whether the peer's key exchange has begun to arrive. On the queue.
    bool keyExchangeStarted() const;
    // Frames and sends the message; from any thread. The completion runs exactly once: on the queue
    // once the frame has been handed to the network, or with the error when it could not be sent
    // (the connection ended first, or the message is one the peer must reject). When the queue
    // has stopped it runs with the cancellation (ECANCELED), at once on the caller's thread, or
    // where the stopped queue drops the send it had already taken.
    void send(const HelperMessage& message, Completion completion = nullptr);

    // Bytes of frames given to send whose completion has not yet run.
    std::int64_t bytesInFlight() const;
    // All bytes received so far (decrypted stream bytes).
    std::int64_t receivedBytes() const;
    // The peer's host: the name an outgoing connection was given, or the address in its usual text.
    const std::optional<std::string>& remoteHost() const { return remoteHost_; }
    // The peer as host and port, for logs: "192.0.2.7:51000", "[::1]:51000".
    const std::string& remoteEndpoint() const { return remoteEndpoint_; }
    // The peer's port (for an outgoing connection, the port it connects to).
    std::uint16_t remotePort() const { return remotePort_; }
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

    struct Channel;
    HelperConnection(PrivateTag, std::shared_ptr<SerialQueue> queue, std::shared_ptr<Channel> channel,
                     std::optional<std::string> remoteHost, std::string remoteEndpoint, std::uint16_t remotePort);

private:
    friend class HelperListener;

    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<Channel> channel_;
    const std::optional<std::string> remoteHost_;
    const std::string remoteEndpoint_;
    const std::uint16_t remotePort_;
};

} // namespace veltrik
