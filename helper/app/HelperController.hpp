#pragma once

#include "helper/app/ControllerServices.hpp"
#include "helper/app/ControllerState.hpp"
#include "helper/server/HelperServer.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace veltrik {

class UserDefaults;

// The helper's one controller: owns the streaming server and the pairing server, keeps the
// identity, opens and closes pairing, follows the permissions, writes the support files and
// answers the front ends' notifications. Everything runs on the main thread; callbacks from other
// threads hop there first.
class HelperController : public std::enable_shared_from_this<HelperController> {
    struct PrivateTag {};

public:
    static constexpr std::string_view pairingOpenedMessage = "Enter this code in Quorvantel on your iPhone or iPad.";
    static constexpr std::string_view tooManyWrongCodesMessage =
        "Too many wrong codes. Click Pair an iPhone or iPad\u2026 for a new code.";
    static constexpr std::string_view expiredMessage = "Pairing code expired.";
    static constexpr std::string_view forgottenMessage = "All devices forgotten. Pair again to connect.";
    static constexpr std::int64_t wrongCodeLimit = 5;
    static constexpr double timerInterval = 2.0;
    static constexpr double windowDelay = 0.5;
    static constexpr double terminateDelay = 0.3;
    // The longest an ending program waits for the cloud relay's goodbye to the service: the
    // close's own wait and a little more.
    static constexpr double presenceCloseWait = 2.5;
    // The longest an ending program waits for the windows Big UI moved to be put back: the
    // keeper's two waits and a little more.
    static constexpr double windowsSettleWait = 4.5;
    // How soon an unreadable pairing key is looked up again, and the longest pause between two
    // lookups.
    static constexpr double firstKeyRetryDelay = 0.5;
    static constexpr double maxKeyRetryDelay = 3.0;
    // The longest pause between two tries to save the paired devices: each try reads and writes
    // the whole settings file.
    static constexpr double maxDevicesRetryDelay = 300.0;

    // Creation: reads the permissions, the paired devices, the login item and the identity (on the
    // calling thread, which must be the main thread).
    static std::shared_ptr<HelperController> make(ControllerServices services, HelperOptions options);
    HelperController(PrivateTag, ControllerServices services, HelperOptions options);
    HelperController(const HelperController&) = delete;
    HelperController& operator=(const HelperController&) = delete;

    ControllerState& state() { return state_; }
    const ControllerState& state() const { return state_; }
    const ControllerServices& services() const { return services_; }

    // Start-up, once; later calls do nothing.
    void start();
    void startServer();
    void refreshPermissions();
    void writeStatusFile();
    // Rewrites status.txt from the state as it is, without refreshing the permissions first.
    void saveStatusFile();
    // The eight lines of status.txt.
    std::string statusText() const;
    void applyStatus(const HelperServer::Status& status);
    // Stops the server, if any, and shows that no controller is connected.
    void stopServer();
    void showWindow();

    // The front ends' notifications. `minutes` is the user info's value when it is a number.
    // Answers the pair front end directly when pairing opened but its code file could not be
    // written, where the front end looks for the code: the text to print.
    std::optional<std::string> handlePairNotification(std::optional<double> minutes);
    void handleSelfTestNotification();
    void handleShowNotification();
    bool selfTestRunning() const { return selfTestRunning_; }

    // Pairing.
    void openPairing(std::optional<std::string> code, double minutes, bool withExpiry);
    void stopPairing(bool keepMessage);
    void handlePaired(const std::string& name);
    void handleFailedAttempt(std::int64_t count);
    void writePairingCodeFile();
    std::string pairingCodeText() const;
    void forgetAllDevices();
    // The pairing listener's port for the listening session port (0 before it is ready) and the
    // configured one: the session port + 1, or 0 (any free port) when the session port is 0.
    static std::uint16_t pairingPortFor(std::uint16_t listeningPort, std::uint16_t configuredPort);
    // The port the open pairing listener was bound to, once it listens.
    std::optional<std::uint16_t> boundPairingPort() const { return boundPairingPort_; }

    // Permission guidance, relaunch, login item, quit.
    void handleCaptureResult(bool ok);
    void handlePermissionAction(HelperPermissionAction action);
    void openScreenRecordingSettings();
    void requestAccessibility();
    void relaunch();
    void setLaunchAtLogin(bool on);
    void quit();

    // The cloud relay.
    void startCloudRelay(const std::shared_ptr<ControllerServer>& server);
    // The Tailscale port relay in front of the pairing listener (build switch only).
    void startPairingRelay(std::uint16_t pairingPort);
    // Stops the presence client, if any; `closed` runs on the main thread once its close to the
    // service has ended. Whether there was a client to stop.
    bool stopCloudRelay(std::function<void()> closed = {});
    void handlePresenceState(const std::string& text);
    // True unless the setting holds a stored false.
    static bool cloudRelayEnabled(const UserDefaults& defaults);
    // The build text, "0" when there is none.
    static std::string appVersion(const char* build);

    // The Tailscale update: probe off the main thread, then store and hand on.
    void updateTailscale();
    void applyTailscale(const TailscaleInfo& info);

private:
    void listenerReady(const std::shared_ptr<ControllerServer>& server, std::uint16_t port);
    void listenerFailed(const std::shared_ptr<ControllerServer>& server, const std::string& description);
    void askOnce(std::string_view key, std::string_view what, bool granted, void (PermissionProbe::*request)());
    // Wraps a controller operation so that it can be called from any thread: the call only queues
    // the work on the main thread, where it runs while the controller still exists.
    // Stops the cloud relay and the server, then terminates once `atLeast` seconds have passed
    // and the presence client's goodbye has ended (bounded by presenceCloseWait).
    void endProgram(double atLeast);

    template <class F> auto hop(F work) {
        // Both held weakly: the main thread keeps these in its timers, and neither may keep the
        // other alive.
        return [weak = weak_from_this(), weakMain = std::weak_ptr<MainThread>(services_.main),
                work = std::move(work)](const auto&... args) {
            if (auto main = weakMain.lock())
                main->post([weak, work, ... values = std::decay_t<decltype(args)>(args)] {
                    if (auto self = weak.lock()) work(*self, values...);
                });
        };
    }

    // What creation reads from the system, in this order, before the state exists.
    struct InitialReadings {
        bool screenRecording = false;
        bool accessibility = false;
        std::vector<std::string> pairedDevices;
        bool launchAtLogin = false;
        bool screenRecordingAtLaunch = false;
    };
    static InitialReadings readInitial(const ControllerServices& services);

    ControllerServices services_;
    InitialReadings initial_;
    ControllerState state_;
    // Shown as the problem while the identity cannot be trusted (unreadable or unsaved).
    std::optional<std::string> identityProblem_;
    // The store's identity could not be read: it must never be saved over.
    bool identityUnreadable_ = false;
    // Whether the store holds the identity's key, shared with the pairing queue: a key the next
    // start would not find is never handed out.
    struct KeptKey {
        std::mutex lock;
        bool stored = false;
    };
    std::shared_ptr<KeptKey> keptKey_ = std::make_shared<KeptKey>();
    void sayWhereTheKeyIs(const std::string& place);
    std::string keyPlaceSaid_;
    std::string keyProblemSaid_;
    // Takes the store's answer as the identity in use; an unreadable one is looked up again.
    void takeIdentity(HelperIdentityStartup identity);
    void watchForTheKey();
    void keyMayBeReadable();
    void lookUpTheKey();
    void keyLookedUp(HelperIdentityStartup found);
    std::shared_ptr<MainTimer> keyWatch_;
    bool keyWatched_ = false, keyLookupRunning_ = false, keyChangedMeanwhile_ = false;
    double keyRetryDelay_ = firstKeyRetryDelay;
    // No rendezvous service is built in: the cloud relay stays off and says so once.
    bool cloudRelayUnconfigured_ = false;
    std::optional<std::uint16_t> boundPairingPort_;
    bool selfTestRunning_ = false;
    // Why the pairing-code file could not be written the last time; none when it was.
    std::optional<std::string> pairingFileProblem_;

    // Puts the paired devices, as the state lists them, into the settings; true when they are in.
    // Otherwise the pairing message is `failed` followed by why, and the list is written again,
    // first after timerInterval and then after twice the pause before, up to maxDevicesRetryDelay,
    // until it goes in; the message then becomes `saved`, when it still says so.
    bool saveDevices(std::optional<std::string> saved, std::string failed);
    void retryDevices();
    // Waits for the next try; the first waits for start() when none can be made yet.
    void armDevicesRetry();
    bool devicesUnsaved_ = false;
    double devicesRetryDelay_ = timerInterval;
    std::string devicesProblem_; // why the list is not saved, while it is not
    std::optional<std::string> devicesSavedMessage_, devicesUnsavedMessage_;
    std::shared_ptr<MainTimer> devicesRetry_;
};

} // namespace veltrik
