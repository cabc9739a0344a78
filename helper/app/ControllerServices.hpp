#pragma once

#include "core/model/HelperPermissionState.hpp"
#include "core/model/TailscaleInfo.hpp"
#include "core/transport/HelperCrypto.hpp"
#include "core/transport/NetworkError.hpp"
#include "helper/app/MainThread.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "helper/base/HelperOptions.hpp"
#include "helper/server/HelperServer.hpp"
#include "relay/MacPresenceClient.hpp"
#include "relay/RelayKeys.hpp"
#include "relay/RelaySessionOffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrik {

class BigUI;
class HelperController;
class HelperPairingServer;
class SecretStore;
class UserDefaults;
class PortalAccess;

// Given to a relaunched helper: it waits for the old instance to end before it starts.
inline constexpr std::string_view relaunchWaitArgument = "--relaunch-wait";

// The streaming server as the controller owns it.
class ControllerServer {
public:
    struct Callbacks {
        // Status records and permission actions arrive on the server's queue, capture results on the
        // capture task's thread, listener failures on the server's queue.
        std::function<void(const HelperServer::Status&)> onStatus;
        std::function<void(bool started)> onCaptureResult;
        std::function<void(HelperPermissionAction)> onPermissionAction;
        std::function<void(const NetworkError&)> onListenerFailure;
    };

    virtual ~ControllerServer() = default;
    // Before start().
    virtual void setCallbacks(Callbacks callbacks) = 0;
    virtual void setTailscaleInfo(const TailscaleInfo& info) = 0;
    virtual void setPermissions(const HelperPermissionState& state) = 0;
    // Blocks until the session listener is ready and returns its port; throws its failure.
    virtual std::uint16_t start(std::uint16_t port, bool advertise) = 0;
    virtual void stop() = 0;
    // The Tailscale port relay's port, when the server runs one.
    virtual std::optional<std::uint16_t> tailscaleRelayPort() const = 0;
    virtual std::optional<std::string> relayProblem() const = 0;
    virtual void bridgeCloudSession(const RelaySessionOffer& offer) = 0;
};

// The two permissions the helper needs, as this platform grants them.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual bool screenRecording() = 0;
    virtual bool accessibility() = 0;
    // Why the screen cannot be captured on this desktop, in one line; asked after screenRecording().
    virtual std::optional<std::string> screenProblem() { return std::nullopt; }
    // The user stopped sharing the screen on the desktop: it stays off (no relaunch helps) until
    // shareScreenAgain(), which the user's own request to share (or a new pairing) calls.
    virtual bool screenSharingStopped() { return false; }
    virtual void shareScreenAgain() {}
    // The system's prompts; where there is none these only keep their bookkeeping.
    virtual void requestScreenRecording() = 0;
    virtual void promptAccessibility() = 0;
    // Brings up the settings for a permission (a fixed link).
    virtual void openSettings(std::string_view url) = 0;
};

// The cloud relay's presence client as the controller drives it (the platform's wraps a
// MacPresenceClient). Callbacks are set before start() and called on the client's queue.
class PresenceClient {
public:
    virtual ~PresenceClient() = default;
    std::function<void(const MacPresenceClient::State&)> onState;
    std::function<void(const RelaySessionOffer&)> onOffer;
    virtual void start() = 0;
    // `closed` (may be empty) runs on the client's queue once its close to the service has ended.
    virtual void stop(std::function<void()> closed) = 0;
};

// Starting the helper when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool enabled() = 0;
    // The problem when it could not be changed.
    virtual std::optional<std::string> setEnabled(bool on) = 0;
};

// Everything the controller takes from the platform and its neighbours. platform() gives the
// helper's own; tests replace members with fakes.
struct ControllerServices {
    std::shared_ptr<MainThread> main;
    // Where blocking work runs: the server's start, the Tailscale probe.
    std::shared_ptr<Executor> background;
    std::shared_ptr<BigUI> bigUI;
    std::shared_ptr<PermissionProbe> permissions;
    // The desktop portal the screen and input would come through; nothing where they never do.
    std::shared_ptr<PortalAccess> portal;
    // Whether they come through it now (a portal may start after the helper): asked at every
    // refresh of the permissions. Empty: always.
    std::function<bool()> portalServes;
    std::shared_ptr<LoginItem> loginItem;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<SecretStore> secrets;
    std::string macName;
    // The build text the permission prompts are remembered by.
    std::string appVersion;

    std::function<std::shared_ptr<ControllerServer>(const HelperIdentity&, const HelperOptions&, const std::string& macName)>
        makeServer;
    std::function<std::shared_ptr<HelperPairingServer>(const std::string& code, const HelperIdentity&,
                                                       const std::string& macName)>
        makePairingServer;

    // The cloud relay's presence client for these keys, with the built-in rendezvous service;
    // nothing when no usable rendezvous URL is built in.
    std::function<std::shared_ptr<PresenceClient>(const RelayKeys& keys, bool needsRegistration)> makePresence;

    // Starts a program with an argument vector (no shell); the problem when it could not start.
    std::function<std::optional<std::string>(const std::string& path, const std::vector<std::string>& arguments)>
        launch;
    // The helper's own absolute executable and the arguments a relaunch gives it.
    std::string executablePath;
    std::vector<std::string> relaunchArguments;
    // Ends the application (after its own termination steps).
    std::function<void()> terminate;
    // Brings the standalone window forward.
    std::function<void()> showWindow;
    // Registers the observers of the front ends' notifications for the controller's life.
    std::function<void(const std::shared_ptr<HelperController>&)> observeNotifications;
    // The capture self-test; calls done on the main thread when the result has been written.
    std::function<void(std::function<void()> done)> runSelfTest;

    std::function<std::optional<TailscaleInfo>()> probeTailscale;
    std::function<std::vector<std::pair<std::string, std::string>>()> localIPv4Addresses;

    std::function<void(std::string_view)> debugLog;
    std::function<void(std::string_view)> permissionsLog;
    // Where the pairing key is kept and why: the system log and the console.
    std::function<void(std::string_view)> keychainLog;

    // The presence clients of the cloud relay for this rendezvous service (nothing when its
    // configuration has a problem); platform() uses the built-in one.
    static std::function<std::shared_ptr<PresenceClient>(const RelayKeys& keys, bool needsRegistration)>
    rendezvousPresence(RendezvousConfig config, MacPresenceClient::Options options);

    // The streaming server as the helper runs it, over these services.
    static std::shared_ptr<ControllerServer> platformServer(const HelperIdentity& identity, const HelperOptions& options,
                                                            const std::string& macName, StreamingServices streaming);
    // The helper's own services on `main`, with the process's arguments (program path first).
    static ControllerServices platform(std::shared_ptr<MainThread> main, const std::vector<std::string>& arguments);
};

} // namespace veltrik
