#pragma once

#include "relay/RelaySessionOffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace veltrik {

// The cloud relay's presence: keeps the helper checked in with the rendezvous service and hands
// over the session offers that arrive there. Runs on its own queue and reconnects by itself.
class MacPresenceClient {
public:
    struct Waiting {
        double retryIn = 0; // seconds before the next attempt
        bool operator==(const Waiting&) const = default;
    };
    struct Stopped {
        bool operator==(const Stopped&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Online {
        bool operator==(const Online&) const = default;
    };
    using State = std::variant<Waiting, Stopped, Connecting, Online>;

    virtual ~MacPresenceClient() = default;

    // Set before start(); called on the client's queue.
    std::function<void(const State&)> onState;
    std::function<void(const RelaySessionOffer&)> onOffer;

    // Both return at once; the work happens on the client's queue.
    virtual void start() = 0;
    virtual void stop() = 0;

    // The relay identifier derived from the helper key (32 lowercase hexadecimal characters);
    // nothing where the cloud relay cannot run.
    static std::optional<std::string> relayID(std::span<const std::uint8_t> helperKey);
    // The platform's client for the helper key; nothing where the cloud relay cannot run (no
    // rendezvous service configured).
    static std::shared_ptr<MacPresenceClient> make(std::span<const std::uint8_t> helperKey, bool needsRegistration);
};

} // namespace veltrik
