#pragma once

#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperPermissionState.hpp"
#include "core/model/TailscaleInfo.hpp"
#include "core/transport/NetworkError.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "helper/base/HelperOptions.hpp"
#include "helper/server/StreamingServices.hpp"
#include "relay/RelaySessionOffer.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace veltrik {

class ClientSession;
class HelperConnection;
class HelperListener;
class RelayBridge;
class TailscaleRelay;

// The front door: the session listener, the internal relay-target listener, at most one client
// session and the cloud-relay bridges. Everything network happens on its queue "veltrik.server".
class HelperServer : public std::enable_shared_from_this<HelperServer> {
public:
    // What the owner shows about the running session.
    struct Status {
        std::optional<std::string> clientName; // "device" before the hello; absent only when idle
        double fps = 0;
        std::int64_t bitrate = 0;
        double encodeMs = 0;
        std::string capture; // "screen", "synthetic", or "none" without a source
        std::string codec;   // "HEVC" or "H.264"
        std::string videoSize;
        std::string link; // "remote" or "local"
        std::optional<double> rttMs;

        // Published when the current session ends.
        static Status idle();
        bool operator==(const Status&) const = default;
    };

    static std::shared_ptr<HelperServer> make(HelperIdentity identity, HelperOptions options, std::string macName,
                                              StreamingServices services);
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    const HelperIdentity identity;
    const HelperOptions options;
    const std::string macName;

    // Set by the owner before start(). Status and permission actions arrive on the server's
    // queue, capture results on the capture task's thread; the owner hops to its own thread.
    std::function<void(const Status&)> onStatus;
    std::function<void(bool started)> onCaptureResult;
    std::function<void(HelperPermissionAction)> onPermissionAction;
    // A failure of the session listener after start() has returned: it no longer accepts. Called
    // on the server's queue once the failure has been logged.
    std::function<void(const NetworkError& error)> onListenerFailure;
    // When false, sessions make no input injector and drop input. Set before start().
    bool injectInput = true;

    // Starts the session listener (Bonjour-advertised when `advertise`) and then the relay-target
    // listener; returns the bound session port. Blocks until the listener is ready; listener
    // failures are thrown. Not on the server's queue.
    std::uint16_t start(std::uint16_t port, bool advertise);
    // Closes both listeners and the bridges, and ends the session with "Helper stopped", whose
    // close publishes the idle record; returns once the session has closed, unless called on the
    // server's queue.
    void stop();

    void setTailscaleInfo(const TailscaleInfo& info);
    void setPermissions(const HelperPermissionState& state);
    HelperPermissionState permissions() const;
    TailscaleInfo tailscaleInfo() const;

    // Dials a cloud-relay offer and bridges it into the relay-target listener; failures are logged.
    void bridgeCloudSession(const RelaySessionOffer& offer);
    std::size_t cloudBridgeCount() const;

    // The relay-target listener's port, 0 until it is ready; it listens on 127.0.0.1 only.
    std::uint16_t relayTargetPort() const;
    std::optional<std::string> relayProblem() const;

    // Called by a closing session on the server's queue.
    void sessionEnded(const std::shared_ptr<ClientSession>& session);
    // The current session (read on the server's queue).
    std::shared_ptr<ClientSession> currentSession() const;

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    const std::shared_ptr<const StreamingServices>& services() const { return services_; }

private:
    struct PrivateTag {};

public:
    HelperServer(PrivateTag, HelperIdentity identity, HelperOptions options, std::string macName,
                 StreamingServices services);

private:
    void accept(const std::shared_ptr<HelperConnection>& connection, bool viaRelay);
    void admit(const std::shared_ptr<HelperConnection>& connection, bool viaRelay);
    void startRelayTarget(std::uint16_t sessionPort);
    void setRelayProblem(const std::string& description);
    void closeCloudBridges();

    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<const StreamingServices> services_;

    // Server queue only (and stop()).
    std::shared_ptr<HelperListener> listener_;
    std::shared_ptr<HelperListener> relayTarget_;
    std::shared_ptr<ClientSession> session_;
    // Accepted connections still in their TLS handshake.
    std::set<std::shared_ptr<HelperConnection>> handshaking_;
    bool stopped_ = false;

    mutable std::mutex portLock_;
    std::uint16_t relayTargetPort_ = 0;
    std::optional<std::string> relayProblem_;
    std::shared_ptr<TailscaleRelay> tailscaleRelay_; // only with the build switch on

    mutable std::mutex infoLock_;
    TailscaleInfo tailscaleInfo_;
    HelperPermissionState permissionsValue_ = HelperPermissionState::allGranted();

    mutable std::mutex bridgeLock_;
    std::map<const RelayBridge*, std::shared_ptr<RelayBridge>> cloudBridges_;
    std::size_t dialsInFlight_ = 0;
};

} // namespace veltrik
