// The controller's services on this platform.
#include "helper/app/AutostartLoginItem.hpp"
#include "helper/app/ControllerServices.hpp"
#include "helper/app/HelperController.hpp"
#include "helper/app/ProcessLauncher.hpp"
#include "helper/app/TailscaleProbe.hpp"

#include "core/dispatch/WorkerPool.hpp"
#include "core/transport/HelperPairingServer.hpp"
#include "helper/base/Console.hpp"
#include "helper/base/HelperBundle.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "helper/base/UserDefaults.hpp"
#include "helper/control/BigUI.hpp"
#include "helper/server/DesktopPortal.hpp"
#include "helper/server/DisplayDescription.hpp"
#include "helper/server/StreamingServices.hpp"
#include "platform/desktop/DesktopSession.hpp"
#include "platform/log/SystemLog.hpp"
#include "relay/MacPresenceClient.hpp"
#include "relay/RendezvousConfig.hpp"


#include <unistd.h>

#include <fstream>

#ifndef VELTRIK_BUILD_VERSION
#define VELTRIK_BUILD_VERSION ""
#endif

namespace veltrik {

namespace {

class HelperServerAdapter final : public ControllerServer {
public:
    explicit HelperServerAdapter(std::shared_ptr<HelperServer> server) : server_(std::move(server)) {}

    void setCallbacks(Callbacks callbacks) override {
        server_->onStatus = std::move(callbacks.onStatus);
        server_->onCaptureResult = std::move(callbacks.onCaptureResult);
        server_->onPermissionAction = std::move(callbacks.onPermissionAction);
        server_->onListenerFailure = std::move(callbacks.onListenerFailure);
    }
    void setTailscaleInfo(const TailscaleInfo& info) override { server_->setTailscaleInfo(info); }
    void setPermissions(const HelperPermissionState& state) override { server_->setPermissions(state); }
    std::uint16_t start(std::uint16_t port, bool advertise) override { return server_->start(port, advertise); }
    void stop() override { server_->stop(); }
    // The server runs no Tailscale port relay in this build.
    std::optional<std::uint16_t> tailscaleRelayPort() const override { return std::nullopt; }
    std::optional<std::string> relayProblem() const override { return server_->relayProblem(); }
    void bridgeCloudSession(const RelaySessionOffer& offer) override { server_->bridgeCloudSession(offer); }

private:
    const std::shared_ptr<HelperServer> server_;
};

class RelayPresenceClient final : public PresenceClient {
public:
    explicit RelayPresenceClient(std::shared_ptr<MacPresenceClient> client) : client_(std::move(client)) {}
    void start() override {
        // Through this object, which the controller holds while the client runs.
        client_->onState = onState;
        client_->onOffer = onOffer;
        client_->start();
    }
    void stop(std::function<void()> closed) override { client_->stop(std::move(closed)); }

private:
    const std::shared_ptr<MacPresenceClient> client_;
};

// The presence client's diagnostics go to the system log only, under "Presence".
void presenceLog(RelayLogLevel level, std::string_view message) {
    auto log = systemLog([] { return std::make_shared<SyslogSystemLog>(std::string(bundleIdentifier)); });
    const LogLevel mapped = level == RelayLogLevel::error ? LogLevel::error : LogLevel::standard;
    if (log->accepts(mapped)) log->write("Presence", mapped, message);
}

// Screen Recording is granted when the display opens and a shared-memory capture works (on a
// Wayland session, when the compositor's screen cast delivers pictures); Accessibility when the
// session's input device opens (XTEST on X). There are no prompts and no settings panes here:
// the controller's log lines are all that asking leaves.
class X11PermissionProbe final : public PermissionProbe {
public:
    bool screenRecording() override { return screenCapturePreflight(); }
    std::optional<std::string> screenProblem() override { return veltrik::screenProblem(); }
    bool screenSharingStopped() override { return screenSharingStoppedByUser(); }
    void shareScreenAgain() override { allowScreenSharingAgain(); }
    bool accessibility() override { return inputWorks(); }
    void requestScreenRecording() override {}
    void promptAccessibility() override {}
    void openSettings(std::string_view) override {}
};

// The machine's name as people call it: the pretty host name, else the host name.
std::string hostDisplayName() {
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
    return "Mac";
}

} // namespace

std::function<std::shared_ptr<PresenceClient>(const RelayKeys& keys, bool needsRegistration)>
ControllerServices::rendezvousPresence(RendezvousConfig config, MacPresenceClient::Options options) {
    return [config = std::move(config), options = std::move(options)](
               const RelayKeys& keys, bool needsRegistration) -> std::shared_ptr<PresenceClient> {
        // Without a usable rendezvous URL there is no client at all.
        if (MacPresenceClient::configurationProblem(config)) return nullptr;
        return std::make_shared<RelayPresenceClient>(MacPresenceClient::make(keys, config, needsRegistration, options));
    };
}

std::shared_ptr<ControllerServer> ControllerServices::platformServer(const HelperIdentity& identity,
                                                                   const HelperOptions& options,
                                                                   const std::string& macName,
                                                                   StreamingServices streaming) {
    return std::make_shared<HelperServerAdapter>(HelperServer::make(identity, options, macName, std::move(streaming)));
}

ControllerServices ControllerServices::platform(std::shared_ptr<MainThread> main,
                                                const std::vector<std::string>& arguments) {
    ControllerServices s;
    s.main = main;
    s.background = WorkerPool::userInitiated();
    s.bigUI = BigUI::shared();
    s.permissions = std::make_shared<X11PermissionProbe>();
    // On a Wayland session the portal may serve it, also one that starts after the helper.
    if (desktopKind() == DesktopKind::wayland) {
        s.portal = desktopPortal();
        s.portalServes = [] { return waylandPortal() != nullptr; };
    }
    s.executablePath = ownExecutablePath();
    s.loginItem = std::make_shared<AutostartLoginItem>(s.executablePath);
    s.defaults = std::make_shared<UserDefaults>(UserDefaults::defaultPath(),
                                                [](std::string_view line) { categoryLog("Settings", line); });
    s.secrets = HelperIdentity::defaultStore();
    s.macName = hostDisplayName();
    s.appVersion = HelperController::appVersion(VELTRIK_BUILD_VERSION);

    s.makeServer = [main](const HelperIdentity& identity, const HelperOptions& options, const std::string& macName) {
        return platformServer(identity, options, macName, StreamingServices::platform(main));
    };
    s.makePairingServer = [](const std::string& code, const HelperIdentity& identity, const std::string& macName) {
        auto server = HelperPairingServer::make(code, identity.key, identity.helperID, macName);
        // Summaries of refused pairing handshakes go to the system log.
        server->log = [](const std::string& line) { categoryLog("Pairing", line); };
        return server;
    };
    s.keychainLog = [](std::string_view line) { categoryLog("Keychain", line); };
    MacPresenceClient::Options presenceOptions;
    presenceOptions.log = presenceLog;
    s.makePresence = rendezvousPresence(RendezvousConfig::builtIn(), presenceOptions);

    s.launch = [](const std::string& path, const std::vector<std::string>& arguments) {
        return launchProgram(path, arguments);
    };
    // The new instance waits for this one to end, then starts with the same options.
    s.relaunchArguments.push_back(std::string(relaunchWaitArgument));
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i] != relaunchWaitArgument) s.relaunchArguments.push_back(arguments[i]);

    s.probeTailscale = [] { return TailscaleProbe{}.probe(); };
    s.localIPv4Addresses = [] { return TailscaleProbe::localIPv4Addresses(); };
    s.debugLog = [](std::string_view message) { veltrik::debugLog(message); };
    s.permissionsLog = [](std::string_view message) { veltrik::permissionsLog(message); };
    return s;
}

} // namespace veltrik
