#pragma once

#include "core/base/Bytes.hpp"
#include "core/transport/NetworkError.hpp"
#include "relay/RelayConnection.hpp"
#include "relay/RelayError.hpp"
#include "relay/RelaySessionOffer.hpp"
#include "relay/RelayTrust.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veltrik {

// The result of a successful dial: the connection and the bytes that arrived after the relay's
// handshake, which belong to the tunnelled stream.
struct RelayLink {
    std::shared_ptr<RelayConnection> connection;
    Bytes leftover;
};

// Dials the relay of a session offer over TLS 1.3 and completes its handshake: the line
// "QRLY1 <ticket>", then status lines until "OK".
class RelayDialer {
public:
    // A relay error, or a network failure of the connection as it came.
    using Result = std::variant<RelayLink, RelayError, NetworkError>;

    // The one application protocol offered.
    static constexpr std::string_view alpn = "quorrelay/1";
    // A status line may be at most this long without its line feed.
    static constexpr std::size_t maxStatusLine = 256;

    struct Options {
        // Relays on loopback, link-local or private addresses are refused unless this is set
        // (tests): an offer must not turn the helper against its own network.
        bool allowLocalHosts = false;
        // How long a connection that cannot be made waits before trying again (until the limit).
        double retryDelay = 1.0;
        // What system trust stands for with this dialer: the system's authorities unless set
        // (tests set their own authority). Always with the name check.
        std::optional<RelayTrust> systemTrust;
    };

    virtual ~RelayDialer() = default;

    // The platform's dialer with default options.
    static std::shared_ptr<RelayDialer> shared();
    static std::shared_ptr<RelayDialer> make(Options options);

    // Returns at once; the completion runs once, on the dial's own queue "quorvantel.relay.dial",
    // with the link or the error. The link's connection stays on that queue.
    virtual void dial(const RelaySessionOffer& offer, const RelayTrust& trust, double timeout,
                      std::function<void(Result)> completion) = 0;

    // "QRLY1 " + ticket + line feed.
    static Bytes handshakeLine(std::string_view ticket);

    enum class Status { done, needMore };
    // Consumes whole status lines from the front of the buffer: "WAIT" is skipped, "OK" is done
    // (the buffer keeps what followed it). Throws RelayError::relayRefused for "ERR <reason>",
    // relayProtocol for any other line or more than 256 bytes without a line feed.
    static Status parseStatus(Bytes& buffer);

    // Whether an address (text) is one a relay may have: not loopback, link-local, private,
    // unspecified or multicast. A text that is no address is not public.
    static bool isPublicAddress(std::string_view address);
};

} // namespace veltrik
