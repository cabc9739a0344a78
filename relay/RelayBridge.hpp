#pragma once

#include "core/base/Bytes.hpp"
#include "relay/RelayConnection.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace veltrik {

// Copies bytes both ways between a relay link (a) and a plain TCP connection on loopback (b),
// one chunk of at most 64 KiB in flight per direction, until either side ends or fails; then it
// closes both and reports once.
class RelayBridge {
public:
    static constexpr std::size_t chunkSize = 65536;

    virtual ~RelayBridge() = default;

    // Connects to 127.0.0.1 at `port` on a queue of its own, "quorvantel.relay.bridge", sends the
    // leftover bytes there first, and pumps once that connection is up; a connection that cannot
    // be made closes the bridge.
    static std::shared_ptr<RelayBridge> make(std::shared_ptr<RelayConnection> relay, Bytes leftover,
                                             std::uint16_t port);
    // Joins two connections that are both up; pumping waits for start().
    static std::shared_ptr<RelayBridge> join(std::shared_ptr<RelayConnection> a, std::shared_ptr<RelayConnection> b);

    // Starts pumping a joined bridge; nothing starts once it has closed. Bridges from make()
    // start by themselves.
    virtual void start() = 0;

    // Called once, on whichever thread closes the bridge; a bridge that closed before the callback
    // was set calls it at once.
    virtual void setOnClose(std::function<void()> onClose) = 0;
    // The first call cancels both connections and calls onClose; later calls do nothing.
    virtual void close() = 0;

    // Bytes copied so far, the leftover not counted.
    virtual std::uint64_t bytesAtoB() const = 0;
    virtual std::uint64_t bytesBtoA() const = 0;
};

} // namespace veltrik
