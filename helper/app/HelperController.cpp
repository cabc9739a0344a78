#include "helper/app/HelperController.hpp"

#include "core/model/PermissionPolicy.hpp"
#include "core/model/RemoteAccessFeatures.hpp"
#include "helper/app/ControllerText.hpp"
#include "helper/base/LocalTime.hpp"
#include "helper/base/SupportDirectory.hpp"
#include "helper/base/UserDefaults.hpp"
#include "helper/control/BigUI.hpp"

#include <algorithm>
#include <mutex>

namespace veltrik {

using ControllerText::decimal;
using ControllerText::describe;
using ControllerText::fixed;

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

} // namespace

HelperController::InitialReadings HelperController::readInitial(const ControllerServices& services) {
    InitialReadings r;
    r.screenRecording = services.permissions->screenRecording();
    r.accessibility = services.permissions->accessibility();
    r.pairedDevices = services.defaults->stringList("pairedDevices").value_or(std::vector<std::string>{});
    r.launchAtLogin = services.loginItem->enabled();
    r.screenRecordingAtLaunch = services.permissions->screenRecording();
    return r;
}

std::shared_ptr<HelperController> HelperController::make(ControllerServices services, HelperOptions options) {
    return std::make_shared<HelperController>(PrivateTag{}, std::move(services), std::move(options));
}

HelperController::HelperController(PrivateTag, ControllerServices services, HelperOptions options)
    : services_(std::move(services)),
      initial_(readInitial(services_)),
      state_(initial_.screenRecordingAtLaunch, std::move(options),
             services_.macName.empty() ? std::string("Mac") : services_.macName) {
    // Nothing observes the state yet.
    state_.screenRecordingGranted.set(initial_.screenRecording);
    state_.accessibilityGranted.set(initial_.accessibility);
    state_.pairedDevices.set(std::move(initial_.pairedDevices));
    state_.launchAtLogin.set(initial_.launchAtLogin);

    takeIdentity(HelperIdentity::loadOrCreate(*services_.secrets));
}

void HelperController::takeIdentity(HelperIdentityStartup identity) {
    const std::optional<std::string> shownBefore = identityProblem_;
    identityProblem_.reset();
    identityUnreadable_ = false;
    switch (identity.outcome) {
    case HelperIdentityStartup::Outcome::loaded:
    case HelperIdentityStartup::Outcome::created: break;
    case HelperIdentityStartup::Outcome::createdUnsaved: identityProblem_ = identity.problem; break;
    case HelperIdentityStartup::Outcome::unreadable:
        identityProblem_ = identity.problem;
        identityUnreadable_ = true;
        break;
    }
    // The pairing queue may still hold the old record; it gets one of its own.
    keptKey_ = std::make_shared<KeptKey>();
    keptKey_->stored = identity.outcome == HelperIdentityStartup::Outcome::loaded ||
                       identity.outcome == HelperIdentityStartup::Outcome::created;
    if (keptKey_->stored) sayWhereTheKeyIs(identity.place);
    else if (services_.keychainLog && identity.problem != keyProblemSaid_) services_.keychainLog(identity.problem);
    keyProblemSaid_ = keptKey_->stored ? std::string() : identity.problem;
    // A new key: every device paired before holds the old one and cannot connect any more.
    if (identity.outcome == HelperIdentityStartup::Outcome::created ||
        identity.outcome == HelperIdentityStartup::Outcome::createdUnsaved) {
        if (!state_.pairedDevices().empty()) {
            services_.debugLog("a new pairing key was made; devices paired before must pair again");
            state_.pairedDevices.set({});
            saveDevices(std::nullopt, "Devices paired before must pair again, but their list could not be cleared: ");
        }
    }
    state_.identity.set(std::move(identity.identity));
    // Another problem shown meanwhile (a listener failure) outranks this one and stays.
    if (!state_.problem() || state_.problem() == shownBefore) state_.problem.set(identityProblem_);
    if (shownBefore && state_.pairingMessage() == shownBefore) state_.pairingMessage.set(identityProblem_);
}

void HelperController::watchForTheKey() {
    if (keyWatch_ || keyLookupRunning_) return;
    if (!keyWatched_) {
        // The keyring says when it was unlocked: then look at once rather than at the next turn.
        keyWatched_ = true;
        services_.secrets->watch(hop([](HelperController& self) { self.keyMayBeReadable(); }));
    }
    // A locked keyring is unlocked by the user at any moment, a slow one answers by itself and
    // says nothing: look again soon, then less often, but never so rarely that a key waits long.
    const double delay = keyRetryDelay_;
    keyRetryDelay_ = std::min(keyRetryDelay_ * 2, maxKeyRetryDelay);
    keyWatch_ = services_.main->after(delay, hop([](HelperController& self) { self.lookUpTheKey(); }));
}

void HelperController::keyMayBeReadable() {
    if (!identityUnreadable_) return;
    if (keyLookupRunning_) {
        keyChangedMeanwhile_ = true;
        return;
    }
    if (keyWatch_) keyWatch_->cancel();
    keyRetryDelay_ = firstKeyRetryDelay;
    lookUpTheKey();
}

void HelperController::lookUpTheKey() {
    keyWatch_.reset();
    keyLookupRunning_ = true;
    keyChangedMeanwhile_ = false;
    auto lookedUp = hop([](HelperController& self, const std::shared_ptr<HelperIdentityStartup>& found) {
        self.keyLookupRunning_ = false;
        self.keyLookedUp(std::move(*found));
    });
    // A lookup may take the keyring's whole time limit: never on the main thread.
    services_.background->post([secrets = services_.secrets, lookedUp] {
        lookedUp(std::make_shared<HelperIdentityStartup>(HelperIdentity::loadOrCreate(*secrets)));
    });
}

void HelperController::keyLookedUp(HelperIdentityStartup found) {
    if (!identityUnreadable_) return;
    const bool readable = found.outcome != HelperIdentityStartup::Outcome::unreadable;
    // Still unreadable: the stand-in in use stays, only what is said may change.
    if (!readable) found.identity = state_.identity();
    takeIdentity(std::move(found));
    if (!readable) {
        if (keyChangedMeanwhile_) return keyMayBeReadable();
        return watchForTheKey();
    }
    services_.debugLog("The pairing key can be read now; paired devices can connect");
    keyRetryDelay_ = firstKeyRetryDelay;
    // The running server holds the stand-in key: a new one takes the stored key.
    stopCloudRelay();
    if (const auto server = state_.server()) {
        server->stop();
        startServer();
    }
}

void HelperController::sayWhereTheKeyIs(const std::string& place) {
    if (place.empty() || place == keyPlaceSaid_) return;
    keyPlaceSaid_ = place;
    if (services_.keychainLog) services_.keychainLog("The pairing key is kept in " + place);
}

std::string HelperController::appVersion(const char* build) {
    if (!build || !*build) return "0";
    return build;
}

bool HelperController::cloudRelayEnabled(const UserDefaults& defaults) {
    return defaults.boolean("cloudRelay.enabled.v20").value_or(true);
}

void HelperController::start() {
    if (state_.started()) return;
    state_.started.set(true);

    {
        auto& bigUI = *services_.bigUI;
        bool changed;
        {
            std::lock_guard hold(bigUI.lock);
            ++bigUI.pendingRestore;
            changed = bigUI.restore();
        }
        if (changed) services_.debugLog("Big UI: restored a stale display mode at launch");
    }

    services_.debugLog("Quorvantel Helper starting; screen recording " + boolText(state_.screenRecordingGranted()) +
                       ", accessibility " + boolText(state_.accessibilityGranted()));

    askOnce("askedScreenRecordingBuild", "Screen Recording", state_.screenRecordingGranted(),
            &PermissionProbe::requestScreenRecording);
    askOnce("askedAccessibilityBuild", "Accessibility", state_.accessibilityGranted(),
            &PermissionProbe::promptAccessibility);

    // The portal's dialog is answered while a capture waits for it: the window follows at once.
    if (services_.portal)
        services_.portal->observe(hop([](HelperController& self, PortalAccess::State, const std::string&) {
            self.refreshPermissions();
        }));

    startServer();
    refreshPermissions();
    if (identityUnreadable_) watchForTheKey();
    armDevicesRetry();

    if (state_.options.pairCode) {
        openPairing(state_.options.pairCode, HelperOptions::defaultPairMinutes, false);
    } else if (state_.pairedDevices().empty()) {
        openPairing(std::nullopt, HelperOptions::defaultPairMinutes, true);
        services_.main->after(windowDelay, hop([](HelperController& self) { self.showWindow(); }));
    }

    if (services_.observeNotifications) services_.observeNotifications(shared_from_this());

    state_.statusTimer.set(services_.main->every(timerInterval, hop([](HelperController& self) { self.writeStatusFile(); })));
    state_.poll.set(services_.main->every(timerInterval, hop([](HelperController& self) { self.refreshPermissions(); })));

    if (RemoteAccessFeatures::tailscaleEnabled) {
        updateTailscale();
        state_.tailscaleTimer.set(services_.main->every(30, hop([](HelperController& self) { self.updateTailscale(); })));
    }
}

void HelperController::askOnce(std::string_view key, std::string_view what, bool granted,
                               void (PermissionProbe::*request)()) {
    if (granted) return;
    const std::string build = services_.appVersion.empty() ? std::string("0") : services_.appVersion;
    if (!PermissionPolicy::shouldAsk(services_.defaults->string(key), build)) return;
    services_.defaults->set(key, build);
    services_.permissionsLog("asking for " + std::string(what) + " (build " + build + ")");
    (*services_.permissions.*request)();
}

void HelperController::startServer() {
    auto server = services_.makeServer(state_.identity(), state_.options, state_.macName);
    std::weak_ptr<ControllerServer> weakServer = server;
    ControllerServer::Callbacks callbacks;
    callbacks.onStatus = hop([weakServer](HelperController& self, const HelperServer::Status& status) {
        // A server replaced meanwhile (forgetting all devices) speaks for nobody shown any more.
        if (auto from = weakServer.lock(); from && from == self.state_.server()) self.applyStatus(status);
    });
    callbacks.onCaptureResult = hop([](HelperController& self, bool ok) { self.handleCaptureResult(ok); });
    callbacks.onPermissionAction =
        hop([](HelperController& self, HelperPermissionAction action) { self.handlePermissionAction(action); });
    callbacks.onListenerFailure = hop([weakServer](HelperController& self, const NetworkError& error) {
        auto failed = weakServer.lock();
        if (!failed || failed != self.state_.server()) return;
        const std::uint16_t port = self.state_.port() != 0 ? self.state_.port() : self.state_.options.port;
        self.state_.listening.set(false);
        self.state_.problem.set("Could not listen on port " + decimal(port) + ": " + error.description());
        self.services_.debugLog(*self.state_.problem());
    });
    server->setCallbacks(std::move(callbacks));
    server->setTailscaleInfo(state_.tailscale());
    if (state_.lastPermissions()) server->setPermissions(*state_.lastPermissions());
    state_.server.set(server);

    auto ready = hop([weakServer](HelperController& self, std::uint16_t port) {
        if (auto started = weakServer.lock()) self.listenerReady(started, port);
    });
    auto failed = hop([weakServer](HelperController& self, const std::string& description) {
        if (auto started = weakServer.lock()) self.listenerFailed(started, description);
    });
    const std::uint16_t port = state_.options.port;
    services_.background->post([server, port, ready, failed] {
        try {
            ready(server->start(port, true));
        } catch (...) {
            failed(describe(std::current_exception()));
        }
    });
}

void HelperController::listenerReady(const std::shared_ptr<ControllerServer>& server, std::uint16_t port) {
    // A server replaced meanwhile (forgetting all devices) is not the one shown.
    if (server != state_.server()) return;
    state_.port.set(port);
    state_.listening.set(true);
    state_.problem.set(identityProblem_);
    services_.debugLog("Listening on port " + decimal(port));
    startCloudRelay(server);
}

void HelperController::listenerFailed(const std::shared_ptr<ControllerServer>& server, const std::string& description) {
    if (server != state_.server()) return;
    state_.listening.set(false);
    state_.problem.set("Could not listen on port " + decimal(state_.options.port) + ": " + description);
    services_.debugLog(*state_.problem());
}

void HelperController::applyStatus(const HelperServer::Status& status) {
    const bool clientChanged = state_.clientName.set(status.clientName);
    state_.fps.set(status.fps);
    state_.bitrate.set(status.bitrate);
    state_.encodeMs.set(status.encodeMs);
    state_.captureMode.set(status.capture);
    state_.codec.set(status.codec);
    state_.videoSize.set(status.videoSize);
    state_.link.set(status.link);
    state_.rttMs.set(status.rttMs);
    // A session that starts or ends shows in the status file at once, not at the next tick.
    if (clientChanged) saveStatusFile();
}

void HelperController::stopServer() {
    if (const auto server = state_.server()) server->stop();
    // The stopped server's own idle record may come only after it was replaced, or after the
    // program has ended: nobody is connected from now on.
    applyStatus(HelperServer::Status::idle());
}

void HelperController::refreshPermissions() {
    bool sr = services_.permissions->screenRecording();
    // Decided each time: the portal may have come (or gone) since the last refresh.
    const auto portal =
        services_.portal && (!services_.portalServes || services_.portalServes()) ? services_.portal : nullptr;
    if (portal) {
        // Granted by the desktop's dialog, not before; and at once, with no relaunch.
        const auto consent = portal->state();
        sr = sr && consent == PortalAccess::State::granted;
        // A grant without input (a screen cast alone) says why, once, in the log as in the window.
        const auto problem = portal->problem();
        if (consent == PortalAccess::State::granted && !problem.empty() && problem != state_.portalProblem())
            services_.permissionsLog(problem);
        state_.portalConsent.set(consent);
        state_.portalProblem.set(problem);
    } else {
        state_.portalConsent.set(std::nullopt);
        state_.portalProblem.set("");
    }
    state_.screenRecordingGranted.set(sr);
    // Said once each time it changes: the log and the window show the same line.
    const auto screenProblem = services_.permissions->screenProblem();
    if (screenProblem && screenProblem != state_.screenProblem()) services_.permissionsLog(*screenProblem);
    state_.screenProblem.set(screenProblem);
    bool ax = services_.permissions->accessibility();
    // The same dialog grants the input.
    if (portal) ax = ax && portal->state() == PortalAccess::State::granted;
    state_.accessibilityGranted.set(ax);
    // Neither the desktop portal's consent nor a stop on the desktop wants a relaunch.
    if ((sr && !state_.captureFailed() && state_.captureMode() == "screen") || portal ||
        services_.permissions->screenSharingStopped())
        state_.screenRecordingNeedsRelaunch.set(false);
    else
        state_.screenRecordingNeedsRelaunch.set(PermissionPolicy::relaunchNeeded(
            sr, state_.screenRecordingAtLaunch, state_.captureFailed(), state_.openedScreenPane()));
    state_.launchAtLogin.set(services_.loginItem->enabled());

    const HelperPermissionState current = state_.permissionState();
    const auto& last = state_.lastPermissions();
    if (!last || *last != current) {
        services_.permissionsLog(std::string(last ? "changed" : "at launch") + ": " + current.logDescription());
        if (PermissionPolicy::needsAttention(last, current))
            services_.main->after(windowDelay, hop([](HelperController& self) { self.showWindow(); }));
        state_.lastPermissions.set(current);
    }
    if (const auto& server = state_.server()) server->setPermissions(current);
}

std::string HelperController::statusText() const {
    const auto& s = state_;
    std::string text = "updated " + formatLocalTime(services_.main->now()) + "\n";

    text += "listening " + boolText(s.listening()) + " port " + decimal(s.port()) + " (all interfaces)";
    if (const auto& server = s.server()) {
        if (auto relay = server->tailscaleRelayPort()) text += " relay " + decimal(*relay);
        if (auto problem = server->relayProblem()) text += " relayProblem " + *problem;
    }
    text += "\n";

    const TailscaleInfo& ts = s.tailscale();
    text += "tailscale " + ts.ipv4.value_or("none") + " name " + ts.dnsName.value_or("none") + " state " +
            ts.backendState.value_or("unknown") + "\n";

    text += "screenRecording " + boolText(s.screenRecordingGranted()) + " accessibility " +
            boolText(s.accessibilityGranted()) + " captureFailed " + boolText(s.captureFailed()) + " needsRelaunch " +
            boolText(s.screenRecordingNeedsRelaunch()) + "\n";

    text += "client " + s.clientName().value_or("none") + " capture " + s.captureMode() + " " + s.codec() + " " +
            s.videoSize() + " fps " + fixed(s.fps(), 1) + " bitrate " + decimal(s.bitrate());
    if (s.clientName()) {
        text += " link " + s.link();
        if (s.rttMs()) text += " rtt " + fixed(*s.rttMs(), 0) + "ms";
    }
    text += "\n";

    text += "pairing " + s.pairingCode().value_or("closed");
    if (s.pairingExpires()) text += " until " + formatLocalTime(*s.pairingExpires());
    text += "\n";

    text += "paired ";
    for (std::size_t i = 0; i < s.pairedDevices().size(); ++i) {
        if (i) text += ", ";
        text += s.pairedDevices()[i];
    }
    // The list the helper holds is not what the next start reads.
    if (devicesUnsaved_)
        text += std::string(s.pairedDevices().empty() ? "" : " ") + "(this list is not saved: " + devicesProblem_ + ")";
    text += "\n";

    text += "cloudRelay " + s.cloudRelayState() + "\n";
    return text;
}

void HelperController::writeStatusFile() {
    refreshPermissions();
    saveStatusFile();
}

// A failed write is tried again at the next tick.
void HelperController::saveStatusFile() { writeSupportFile("status.txt", statusText()); }

void HelperController::showWindow() {
    if (services_.showWindow) services_.showWindow();
}

std::optional<std::string> HelperController::handlePairNotification(std::optional<double> minutes) {
    // Another process chose the minutes: only a sane window is used.
    const double usable = minutes ? HelperOptions::usablePairMinutes(*minutes) : HelperOptions::defaultPairMinutes;
    openPairing(std::nullopt, usable, true);
    showWindow();
    // Otherwise the front end would say that nothing answered while a code it never showed is open.
    if (!state_.pairingCode() || !pairingFileProblem_) return std::nullopt;
    return pairingCodeText() + "Pairing is open, but its code could not be written to pairing-code.txt: " +
           *pairingFileProblem_ + "\n";
}

void HelperController::handleSelfTestNotification() {
    // Each run captures for seconds; requests while one runs share its answer.
    if (selfTestRunning_ || !services_.runSelfTest) return;
    selfTestRunning_ = true;
    services_.runSelfTest(hop([](HelperController& self) { self.selfTestRunning_ = false; }));
}

void HelperController::handleShowNotification() { showWindow(); }

void HelperController::handlePermissionAction(HelperPermissionAction action) {
    switch (action) {
    case HelperPermissionAction::openScreenRecording:
        openScreenRecordingSettings();
        showWindow();
        break;
    case HelperPermissionAction::openAccessibility:
        requestAccessibility();
        showWindow();
        break;
    case HelperPermissionAction::relaunch: relaunch(); break;
    }
}

void HelperController::updateTailscale() {
    auto probe = services_.probeTailscale;
    auto interfaces = services_.localIPv4Addresses;
    auto apply = hop([](HelperController& self, const TailscaleInfo& info) { self.applyTailscale(info); });
    services_.background->post([probe, interfaces, apply] {
        TailscaleInfo info = (probe ? probe() : std::nullopt).value_or(TailscaleInfo{});
        if (!info.ipv4 && interfaces) {
            if (auto address = TailscaleInfo::addressFromInterfaces(interfaces())) info.ipv4 = address;
        }
        apply(info);
    });
}

void HelperController::applyTailscale(const TailscaleInfo& info) {
    if (info == state_.tailscale()) return;
    state_.tailscale.set(info);
    if (const auto& server = state_.server()) server->setTailscaleInfo(info);
    services_.debugLog(info.summary());
}

} // namespace veltrik
