#pragma once

#include "core/base/Bytes.hpp"
#include "relay/RelayDialer.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace veltrik {

// Copies bytes both ways between a relay link and a plain TCP connection to 127.0.0.1 at a port,
// sending the link's leftover bytes first. Closes itself when either side ends.
class RelayBridge {
public:
    virtual ~RelayBridge() = default;

    // The platform's bridge; starts at once.
    static std::shared_ptr<RelayBridge> make(std::shared_ptr<RelayConnection> connection, Bytes leftover,
                                             std::uint16_t port);

    // Called once, on whichever thread closes the bridge; a bridge that closed before the callback
    // was set calls it at once.
    virtual void setOnClose(std::function<void()> onClose) = 0;
    // The first call cancels both connections and calls onClose; later calls do nothing.
    virtual void close() = 0;
};

} // namespace veltrik
