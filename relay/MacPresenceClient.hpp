#pragma once

#include "relay/PresencePolicy.hpp"
#include "relay/RelayKeys.hpp"
#include "relay/RelayLog.hpp"
#include "relay/RelaySessionOffer.hpp"
#include "relay/RelayTrust.hpp"
#include "relay/RendezvousConfig.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veltrik {

class SerialQueue;

// The helper's check-in with the rendezvous service: one signed websocket kept open, with pings,
// reconnecting with a growing delay when it drops, turning every "session" message into an offer.
// All its work runs on its queue "quorvantel.relay.presence", where onState and onOffer are called.
class MacPresenceClient : public std::enable_shared_from_this<MacPresenceClient> {
public:
    struct State {
        // A reconnect is scheduled after retryIn seconds.
        struct Waiting {
            double retryIn = 0;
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
        std::variant<Waiting, Stopped, Connecting, Online> value;

        static State waiting(double retryIn) { return {Waiting{retryIn}}; }
        static State stopped() { return {Stopped{}}; }
        static State connecting() { return {Connecting{}}; }
        static State online() { return {Online{}}; }
        // "waiting(retryIn: 2.0)", "stopped", ...
        std::string description() const;
        bool operator==(const State&) const = default;
    };

    struct Options {
        // Whom the rendezvous service's certificate must chain to; always checked with its name.
        RelayTrust trust = RelayTrust::system();
        // Diagnostics, meant for the system log only; never carries the registration value.
        RelayLog log;
        // Real waits are the policy's seconds times this; reported delays keep the policy's values.
        double timeScale = 1.0;
    };

    static std::shared_ptr<MacPresenceClient> make(RelayKeys keys, RendezvousConfig config, bool needsRegistration,
                                                   Options options);
    // System trust, no log, real time.
    static std::shared_ptr<MacPresenceClient> make(RelayKeys keys, RendezvousConfig config, bool needsRegistration);
    ~MacPresenceClient();
    MacPresenceClient(const MacPresenceClient&) = delete;
    MacPresenceClient& operator=(const MacPresenceClient&) = delete;

    // Set before start().
    std::function<void(const RelaySessionOffer&)> onOffer;
    std::function<void(const State&)> onState;
    // Whether the next check-in registers the keys with the service.
    void setNeedsRegistration(bool value);

    // Both return at once; their effects happen on the queue, in call order. start() with a
    // configuration that has a problem dials nothing: it logs the problem and reports stopped.
    void start();
    // Closes with 1001 "client stop" and reports stopped, even when the owner lets go of the
    // client right after calling it. `closed` runs on the queue once that close has ended (the
    // service answered, or the close wait passed), at once when no connection was open; an owner
    // that is about to exit waits for it.
    void stop(std::function<void()> closed = {});

    // Why no check-in can be made with this configuration: no base URL ("not configured"), a base
    // that is no URL with a host, or a cleartext one (the registration travels only over TLS).
    static std::optional<std::string> configurationProblem(const RendezvousConfig& config);
    // The check-in URL, read from the clock once: the base with "v1/mac/ws" appended to its path,
    // scheme "ws" for exactly "http" else "wss", query rid, ts, sig and, when registering, reg
    // (the base's query replaced). None when the base is no URL. It holds secrets: never log it.
    static std::optional<std::string> checkInURL(const RelayKeys& keys, const RendezvousConfig& config,
                                                 bool needsRegistration);
    // The offer in one websocket text message of type "session"; none for anything else.
    static std::optional<RelaySessionOffer> parseOffer(std::string_view text);
    // The peer's close frame as the client handles it: the code (1005 when the frame had none),
    // the reason as logged (the frame's text when it is UTF-8, else empty) and the loss's reason
    // (that text, or "close " and the code when it is empty).
    struct PeerClose {
        std::uint16_t code = 0;
        std::string reason;
        std::string lossReason;
    };
    static PeerClose peerClose(std::uint16_t frameCode, std::string_view reasonData);
    // The reason as it goes into a close frame: its first 120 characters, cut further at a
    // character boundary so that it fits the frame's 123 bytes.
    static std::string closeReason(std::string_view reason);

private:
    struct Link;
    friend struct PresenceLinkOps;

    MacPresenceClient(RelayKeys keys, RendezvousConfig config, bool needsRegistration, Options options);

    void connectStep();
    void teardown(const std::string& reason, std::function<void()> closed = {});
    void handleLoss(std::optional<int> code, const std::string& reason);
    void scheduleReconnect(const std::string& reason);
    void report(const State& state);
    void log(RelayLogLevel level, std::string message);
    double scaled(double seconds) const;

    bool current(const std::shared_ptr<Link>& link) const { return link && link == link_; }

    const RelayKeys keys_;
    const RendezvousConfig config_;
    const Options options_;
    std::shared_ptr<SerialQueue> queue_;

    // Touched on the queue only.
    std::shared_ptr<Link> link_;
    double backoff_ = 1.0;
    bool running_ = false;
    bool everReceived_ = false;
    bool handlingClose_ = false;
    bool needsRegistration_;
};

namespace PresencePolicy {
// waiting(retryIn: delay) while running, else stopped.
inline MacPresenceClient::State stateAfterClose(bool running, double delay) {
    return running ? MacPresenceClient::State::waiting(delay) : MacPresenceClient::State::stopped();
}
} // namespace PresencePolicy

} // namespace veltrik
