// Permission guidance, relaunch, the login item, quitting and the cloud relay's start and stop.
#include "helper/app/HelperController.hpp"

#include "core/model/PermissionPolicy.hpp"
#include "helper/app/ControllerText.hpp"
#include "helper/base/UserDefaults.hpp"
#include "helper/control/BigUI.hpp"
#include "relay/MacPresenceClient.hpp"
#include "relay/RelayKeys.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

namespace veltrik {

void HelperController::handleCaptureResult(bool ok) {
    if (state_.captureFailed() == !ok) return;
    state_.captureFailed.set(!ok);
    refreshPermissions();
}

void HelperController::openScreenRecordingSettings() {
    // Through the portal the desktop's own dialog is the only way to grant: it comes again with
    // the next capture.
    if (services_.portal) services_.portal->askAgain();
    // Where the user stopped sharing on the desktop, this is the request to share again.
    services_.permissions->shareScreenAgain();
    services_.permissions->requestScreenRecording();
    state_.openedScreenPane.set(true);
    services_.permissionsLog("opening the Screen Recording pane");
    services_.permissions->openSettings(PermissionPolicy::screenRecordingSettingsURL);
    refreshPermissions();
}

void HelperController::requestAccessibility() {
    services_.permissions->promptAccessibility();
    services_.permissionsLog("opening the Accessibility pane");
    services_.permissions->openSettings(PermissionPolicy::accessibilitySettingsURL);
}

void HelperController::relaunch() {
    services_.permissionsLog("relaunching the helper");
    if (auto problem = services_.launch(services_.executablePath, services_.relaunchArguments)) {
        services_.permissionsLog("relaunch failed: " + *problem);
        return;
    }
    endProgram(terminateDelay);
}

void HelperController::setLaunchAtLogin(bool on) {
    if (auto problem = services_.loginItem->setEnabled(on)) state_.problem.set("Launch at login: " + *problem);
    state_.launchAtLogin.set(services_.loginItem->enabled());
}

void HelperController::quit() {
    {
        auto& bigUI = *services_.bigUI;
        std::lock_guard hold(bigUI.lock);
        ++bigUI.pendingRestore;
        bigUI.restore();
    }
    endProgram(0);
}

void HelperController::endProgram(double atLeast) {
    // Ends once the delay has passed and the service has had its goodbye, at the latest when the
    // goodbye's own bound has passed. On the main thread only.
    struct Ending {
        std::function<void()> terminate;
        int waiting = 0;
        bool ended = false;
        void arrive() {
            if (--waiting == 0) end();
        }
        void end() {
            if (std::exchange(ended, true)) return;
            if (terminate) terminate();
        }
    };
    auto ending = std::make_shared<Ending>();
    ending->terminate = services_.terminate;
    ending->waiting = 3 + (atLeast > 0);
    const bool saysGoodbye = stopCloudRelay([ending] { ending->arrive(); });
    stopServer();
    ending->arrive();
    auto main = services_.main;
    // The windows Big UI moved go back where they were off the main thread, which keeps drawing
    // meanwhile; the program ends once they are (or once the wait for them has ended).
    auto windowsBack = [ending, done = std::make_shared<bool>(false)] {
        if (!std::exchange(*done, true)) ending->arrive();
    };
    if (services_.bigUI)
        services_.bigUI->whenWindowsSettled([weakMain = std::weak_ptr<MainThread>(main), windowsBack] {
            if (auto alive = weakMain.lock()) alive->post(windowsBack);
        });
    else
        windowsBack();
    main->after(windowsSettleWait, windowsBack);
    if (atLeast > 0) main->after(atLeast, [ending] { ending->arrive(); });
    if (saysGoodbye) main->after(std::max(atLeast, presenceCloseWait), [ending] { ending->end(); });
}

bool HelperController::stopCloudRelay(std::function<void()> closed) {
    const auto presence = state_.presence();
    if (presence) {
        // The client reports from its own queue, and may do so after this controller is gone.
        std::function<void()> onMain;
        if (closed)
            onMain = [weakMain = std::weak_ptr<MainThread>(services_.main), closed = std::move(closed)] {
                if (auto main = weakMain.lock()) main->post(closed);
            };
        presence->stop(std::move(onMain));
        state_.presence.set(nullptr);
    } else if (closed) {
        closed();
    }
    if (cloudRelayEnabled(*services_.defaults) && !cloudRelayUnconfigured_) state_.cloudRelayState.set("stopped");
    return bool(presence);
}

namespace {

std::string stateText(const MacPresenceClient::State& state) {
    struct Visitor {
        std::string operator()(const MacPresenceClient::State::Waiting& w) const {
            return "reconnecting in " + ControllerText::fixed(w.retryIn, 0) + " s";
        }
        std::string operator()(const MacPresenceClient::State::Stopped&) const { return "stopped"; }
        std::string operator()(const MacPresenceClient::State::Connecting&) const { return "connecting"; }
        std::string operator()(const MacPresenceClient::State::Online&) const { return "online"; }
    };
    return std::visit(Visitor{}, state.value);
}

} // namespace

void HelperController::startCloudRelay(const std::shared_ptr<ControllerServer>& server) {
    stopCloudRelay();
    if (!cloudRelayEnabled(*services_.defaults)) {
        state_.cloudRelayState.set("off");
        return;
    }
    const RelayKeys keys(state_.identity().key);
    const std::string flagKey = "relayRegistered." + keys.rid();
    const bool registered = services_.defaults->boolean(flagKey).value_or(false);
    std::shared_ptr<PresenceClient> client = services_.makePresence ? services_.makePresence(keys, !registered) : nullptr;
    if (!client) {
        // Nothing to check in with: nothing dials.
        state_.cloudRelayState.set("off");
        if (!std::exchange(cloudRelayUnconfigured_, true)) services_.debugLog("cloud relay: not configured");
        return;
    }

    auto apply = hop([](HelperController& self, const std::string& text) { self.handlePresenceState(text); });
    client->onState = [defaults = services_.defaults, flagKey, apply](const MacPresenceClient::State& state) {
        if (std::holds_alternative<MacPresenceClient::State::Online>(state.value)) defaults->set(flagKey, true);
        apply(stateText(state));
    };
    std::weak_ptr<ControllerServer> weakServer = server;
    client->onOffer = [weakServer, background = services_.background, log = services_.debugLog](const RelaySessionOffer& offer) {
        log("cloud relay: offer " + offer.sid);
        if (!weakServer.lock()) return;
        background->post([weakServer, offer] {
            if (auto alive = weakServer.lock()) alive->bridgeCloudSession(offer);
        });
    };
    state_.presence.set(client);
    state_.cloudRelayState.set("connecting");
    services_.debugLog("cloud relay: starting (rid " + keys.rid().substr(0, 8) + "\u2026)");
    client->start();
}

void HelperController::handlePresenceState(const std::string& text) { state_.cloudRelayState.set(text); }

} // namespace veltrik
