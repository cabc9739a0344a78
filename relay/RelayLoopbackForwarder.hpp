#pragma once

#include "relay/RelayBridge.hpp"
#include "relay/RelayDialer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace veltrik {

class SerialQueue;

// The controller side's way into a relay link with an ordinary client: a listener on 127.0.0.1
// at a port of the system's choosing whose first connection is bridged to the link (the link's
// leftover bytes first); every later connection is closed at once.
class RelayLoopbackForwarder : public std::enable_shared_from_this<RelayLoopbackForwarder> {
public:
    struct Started {
        std::shared_ptr<RelayLoopbackForwarder> forwarder;
        std::uint16_t port = 0;
    };

    // Listens and returns the forwarder with its port (never 0). Throws the NetworkError of a
    // listener that cannot be made.
    static Started start(RelayLink link);
    ~RelayLoopbackForwarder();
    RelayLoopbackForwarder(const RelayLoopbackForwarder&) = delete;
    RelayLoopbackForwarder& operator=(const RelayLoopbackForwarder&) = delete;

    // Called once the bridge has closed, on the thread that closed it, and never after stop()
    // has returned. Set before the local client connects.
    std::function<void()> onClose;

    // The bridge of the first local connection; none before it arrives.
    std::shared_ptr<RelayBridge> bridge() const;
    // Closes the bridge, if any, and the listener; no bridge starts after it. Any thread, any
    // number of times.
    void stop();

    struct Impl;

private:
    explicit RelayLoopbackForwarder(RelayLink link);
    void acceptNext();
    void closeListener();
    void bridgeClosed();

    std::shared_ptr<Impl> impl_;
    mutable std::mutex lock_;
    std::shared_ptr<RelayBridge> bridge_;
    bool stopped_ = false;
    // Held while onClose runs, so that stop() can wait for a report under way; recursive for an
    // onClose that calls stop().
    std::recursive_mutex reportLock_;
    bool reported_ = false, silenced_ = false;
};

} // namespace veltrik
