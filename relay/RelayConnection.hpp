#pragma once

#include "core/base/Bytes.hpp"
#include "core/transport/NetworkError.hpp"

#include <cstddef>
#include <functional>
#include <optional>

namespace veltrik {

// One byte stream of the relay client: the TLS link to a relay, or a plain TCP connection on
// loopback. Every completion runs on the connection's own serial queue, so the stream underneath
// is only ever touched from one thread.
class RelayConnection {
public:
    // The bytes read (possibly none), whether the peer ended its stream, and a failure.
    using Received = std::function<void(Bytes content, bool ended, std::optional<NetworkError> error)>;
    using Sent = std::function<void(std::optional<NetworkError> error)>;

    virtual ~RelayConnection() = default;

    // Reads between 1 and `maximum` bytes. One receive at a time.
    virtual void receive(std::size_t maximum, Received completion) = 0;
    // Writes all of `data`; sends are written one after the other, in call order. None of them
    // ends the sending direction.
    virtual void send(Bytes data, Sent completion) = 0;
    // Closes the connection; outstanding operations complete with an error. Any thread, any number
    // of times.
    virtual void cancel() = 0;
};

} // namespace veltrik
