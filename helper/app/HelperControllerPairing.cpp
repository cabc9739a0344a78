// Pairing management: opening and closing pairing, its messages, the paired devices, the
// pairing-code file and forgetting all devices.
#include "helper/app/HelperController.hpp"

#include "core/model/HelperProtocol.hpp"
#include "core/model/RemoteAccessFeatures.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingServer.hpp"
#include "helper/app/ControllerText.hpp"
#include "helper/base/LocalTime.hpp"
#include "helper/base/SupportDirectory.hpp"
#include "helper/base/UserDefaults.hpp"
#include "helper/relay/TailscaleRelay.hpp"
#include "helper/server/SessionText.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace veltrik {

using ControllerText::decimal;
using ControllerText::describe;

std::uint16_t HelperController::pairingPortFor(std::uint16_t listeningPort, std::uint16_t configuredPort) {
    const std::uint16_t sessionPort = listeningPort != 0 ? listeningPort : configuredPort;
    // Session port 0 lets the system choose; the pairing port then does too, rather than 1.
    return sessionPort == 0 ? 0 : std::uint16_t(sessionPort + 1);
}

void HelperController::openPairing(std::optional<std::string> code, double minutes, bool withExpiry) {
    stopPairing(false);
    if (identityUnreadable_) {
        // A key handed out now would be lost at the next start.
        state_.pairingMessage.set(identityProblem_);
        return;
    }
    const std::string pairingCode = code ? *code : HelperPairing::makeCode();
    const auto seconds = std::chrono::duration<double>(minutes * 60);
    if (withExpiry)
        state_.pairingExpires.set(services_.main->now() +
                                  std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds));
    else
        state_.pairingExpires.set(std::nullopt);

    auto server = services_.makePairingServer(pairingCode, state_.identity(), state_.macName);
    server->onPaired = hop([](HelperController& self, const std::string& name) { self.handlePaired(name); });
    server->onFailedAttempt = hop([](HelperController& self, std::int64_t count) { self.handleFailedAttempt(count); });
    // A controller gets the key only once the store holds it where the next start looks.
    auto keptNow = hop([](HelperController& self, const std::string& place) {
        if (self.state_.problem() == self.identityProblem_) self.state_.problem.set(std::nullopt);
        self.identityProblem_.reset();
        self.sayWhereTheKeyIs(place);
    });
    server->beforeWelcome = [secrets = services_.secrets, identity = state_.identity(), kept = keptKey_,
                             keptNow]() -> std::optional<std::string> {
        std::lock_guard hold(kept->lock);
        if (kept->stored) return std::nullopt;
        const SecretWrite saved = HelperIdentity::write(*secrets, identity);
        if (!saved.ok()) return "Could not save the pairing key: " + saved.problem;
        kept->stored = true;
        keptNow(saved.place);
        return std::nullopt;
    };
    state_.pairingServer.set(server);
    state_.pairingCode.set(pairingCode);
    state_.pairingMessage.set(std::string(pairingOpenedMessage));
    writePairingCodeFile();

    BonjourService service{state_.macName, std::string(HelperProtocol::pairingServiceType)};
    const std::uint16_t pairingPort = pairingPortFor(state_.port(), state_.options.port);

    std::weak_ptr<HelperPairingServer> weakServer = server;
    auto ready = hop([weakServer](HelperController& self, std::uint16_t bound) {
        auto started = weakServer.lock();
        if (!started || started != self.state_.pairingServer()) return;
        self.boundPairingPort_ = bound;
        if constexpr (RemoteAccessFeatures::tailscaleEnabled) self.startPairingRelay(bound);
    });
    auto failed = hop([weakServer](HelperController& self, const std::string& description) {
        // A failure of a pairing closed or reopened meanwhile says nothing about the open one.
        auto started = weakServer.lock();
        if (!started || started != self.state_.pairingServer()) return;
        self.state_.pairingMessage.set("Could not open pairing: " + description);
        self.state_.pairingCode.set(std::nullopt);
    });
    services_.background->post([server, pairingPort, service, ready, failed] {
        // A pairing just stopped lets go of its port asynchronously, and a reopen asks for the same
        // fixed port: give it a moment rather than report a busy port at once.
        for (int attempt = 1;; ++attempt) {
            try {
                ready(server->start(pairingPort, service));
            } catch (const NetworkError& error) {
                if (pairingPort != 0 && error.kind() == NetworkError::Kind::posix && error.code() == EADDRINUSE &&
                    attempt < 20) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                failed(describe(std::current_exception()));
            } catch (...) {
                failed(describe(std::current_exception()));
            }
            return;
        }
    });

    if (withExpiry) {
        state_.pairingExpiry.set(services_.main->after(
            seconds.count(), hop([weakServer](HelperController& self) {
                auto expiring = weakServer.lock();
                if (!expiring || expiring != self.state_.pairingServer()) return;
                self.stopPairing(false);
                self.state_.pairingMessage.set(std::string(expiredMessage));
            })));
    }
}

void HelperController::startPairingRelay(std::uint16_t pairingPort) {
    const std::uint16_t sessionPort = state_.port() != 0 ? state_.port() : state_.options.port;
    auto relay = TailscaleRelay::make(std::uint16_t(sessionPort + 3), [pairingPort] { return pairingPort; });
    if (auto problem = relay->start()) services_.debugLog("pairing relay: " + *problem);
    state_.pairingRelay.set(relay);
}

void HelperController::stopPairing(bool keepMessage) {
    if (const auto& expiry = state_.pairingExpiry()) {
        expiry->cancel();
        state_.pairingExpiry.set(nullptr);
    }
    if (const auto server = state_.pairingServer()) {
        server->stop();
        state_.pairingServer.set(nullptr);
    }
    // The pairing relay runs only with the Tailscale build switch on, which this build has off.
    if (const auto relay = state_.pairingRelay()) {
        relay->stop();
        state_.pairingRelay.set(nullptr);
    }
    boundPairingPort_.reset();
    state_.pairingCode.set(std::nullopt);
    state_.pairingExpires.set(std::nullopt);
    if (!keepMessage) state_.pairingMessage.set(std::nullopt);
    writePairingCodeFile();
}

void HelperController::handlePaired(const std::string& deviceName) {
    // The name is the peer's choice: shown and stored only once it is fit to show.
    const std::string name = SessionText::peerText(deviceName);
    auto devices = state_.pairedDevices();
    if (std::find(devices.begin(), devices.end(), name) == devices.end()) devices.push_back(name);
    state_.pairedDevices.set(devices);
    const std::string paired = "Paired with " + name + ".";
    // A device the next start would not list is not said to be paired without a word.
    if (saveDevices(paired, "Paired with " + name + ", but it could not be saved: ")) state_.pairingMessage.set(paired);
    if (!state_.options.pairCode) stopPairing(true);
    // Pairing a controller asks for the screen to be shared, also after the user stopped it.
    if (services_.permissions->screenSharingStopped()) {
        services_.permissions->shareScreenAgain();
        refreshPermissions();
    }
}

void HelperController::handleFailedAttempt(std::int64_t count) {
    if (count >= wrongCodeLimit && !state_.options.pairCode) {
        stopPairing(false);
        state_.pairingMessage.set(std::string(tooManyWrongCodesMessage));
        return;
    }
    state_.pairingMessage.set("Wrong code entered (" + decimal(count) + " of 5).");
}

std::string HelperController::pairingCodeText() const {
    const auto& code = state_.pairingCode();
    if (!code) return "none (pairing closed)\n";
    if (const auto& expires = state_.pairingExpires()) return *code + "\nexpires " + formatLocalTime(*expires) + "\n";
    return *code + "\nno expiry (test mode)\n";
}

void HelperController::writePairingCodeFile() {
    pairingFileProblem_ = writeSupportFile("pairing-code.txt", pairingCodeText());
    if (pairingFileProblem_) services_.debugLog("could not write pairing-code.txt: " + *pairingFileProblem_);
}

void HelperController::forgetAllDevices() {
    stopPairing(false);

    // Devices count as forgotten only once the store holds the new key: otherwise the old key would
    // come back at the next start and let them in again.
    if (identityUnreadable_) {
        state_.pairingMessage.set("Could not forget paired devices: " + identityProblem_.value_or("the pairing key is unreadable"));
        return;
    }
    HelperIdentity renewed{state_.identity().helperID, HelperPairing::makeKey()};
    const SecretWrite saved = HelperIdentity::write(*services_.secrets, renewed);
    if (!saved.ok()) {
        state_.pairingMessage.set("Could not forget paired devices: " + saved.problem);
        return;
    }
    state_.identity.set(std::move(renewed));
    identityProblem_.reset();
    keptKey_ = std::make_shared<KeptKey>();
    keptKey_->stored = true;
    sayWhereTheKeyIs(saved.place);

    state_.pairedDevices.set({});
    const bool listSaved = saveDevices(std::string(forgottenMessage),
                                       std::string(forgottenMessage) + " The emptied list could not be saved: ");

    stopCloudRelay();
    stopServer();
    startServer();
    if (listSaved) state_.pairingMessage.set(std::string(forgottenMessage));
}

bool HelperController::saveDevices(std::optional<std::string> saved, std::string failed) {
    if (devicesRetry_) devicesRetry_->cancel();
    devicesRetry_.reset();
    const auto problem = services_.defaults->set("pairedDevices", state_.pairedDevices());
    devicesUnsaved_ = problem.has_value();
    devicesRetryDelay_ = timerInterval;
    devicesProblem_ = problem.value_or("");
    if (!problem) return true;
    services_.debugLog("could not save the paired devices: " + *problem + "; trying again in " +
                       decimal(std::int64_t(devicesRetryDelay_)) + " s");
    devicesSavedMessage_ = std::move(saved);
    devicesUnsavedMessage_ = failed + *problem + ". The helper keeps trying to save it.";
    state_.pairingMessage.set(devicesUnsavedMessage_);
    armDevicesRetry();
    return false;
}

void HelperController::armDevicesRetry() {
    // Made during creation, the controller cannot be reached from a timer yet: start() arms it.
    if (!devicesUnsaved_ || devicesRetry_ || weak_from_this().expired()) return;
    devicesRetry_ = services_.main->after(devicesRetryDelay_, hop([](HelperController& self) { self.retryDevices(); }));
}

void HelperController::retryDevices() {
    devicesRetry_.reset();
    if (!devicesUnsaved_) return;
    // The list as it is now: it may have changed while the folder refused it.
    if (auto problem = services_.defaults->set("pairedDevices", state_.pairedDevices())) {
        // A folder that stays full is not worth a write every few seconds.
        devicesRetryDelay_ = std::min(devicesRetryDelay_ * 2, maxDevicesRetryDelay);
        devicesProblem_ = *problem;
        services_.debugLog("still could not save the paired devices: " + *problem + "; trying again in " +
                           decimal(std::int64_t(devicesRetryDelay_)) + " s");
        return armDevicesRetry();
    }
    devicesUnsaved_ = false;
    devicesProblem_.clear();
    services_.debugLog("the paired devices are saved now");
    if (state_.pairingMessage() == devicesUnsavedMessage_) state_.pairingMessage.set(devicesSavedMessage_);
}

} // namespace veltrik
