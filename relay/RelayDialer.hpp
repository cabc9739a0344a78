#pragma once

#include "core/base/Bytes.hpp"
#include "relay/RelayError.hpp"
#include "relay/RelaySessionOffer.hpp"
#include "relay/RelayTrust.hpp"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace veltrik {

// An open, ready connection to a relay; whoever holds it owns it.
class RelayConnection {
public:
    virtual ~RelayConnection() = default;
    virtual void cancel() = 0;
};

// The result of a successful dial: the connection and the bytes that arrived after the relay's
// handshake, which belong to the tunnelled stream.
struct RelayLink {
    std::shared_ptr<RelayConnection> connection;
    Bytes leftover;
};

// Dials the relay of a session offer and completes its handshake.
class RelayDialer {
public:
    using Result = std::variant<RelayLink, RelayError>;

    virtual ~RelayDialer() = default;

    // The platform's dialer.
    static std::shared_ptr<RelayDialer> shared();

    // Returns at once; the completion runs once, on the dial's own queue, with the link or the error.
    virtual void dial(const RelaySessionOffer& offer, const RelayTrust& trust, double timeout,
                      std::function<void(Result)> completion) = 0;
};

} // namespace veltrik
