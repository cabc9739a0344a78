#pragma once

#include "core/model/HelperPermissionState.hpp"
#include "core/model/TailscaleInfo.hpp"
#include "helper/app/MainThread.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "helper/base/HelperOptions.hpp"
#include "platform/wayland/PortalAccess.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

class ControllerServer;
class HelperPairingServer;
class PresenceClient;
class TailscaleRelay;

// Every observed property of the controller.
enum class ControllerProperty : std::uint8_t {
    listening,
    port,
    problem,
    clientName,
    fps,
    bitrate,
    encodeMs,
    captureMode,
    codec,
    videoSize,
    link,
    rttMs,
    tailscale,
    tailscaleTimer,
    screenRecordingGranted,
    accessibilityGranted,
    pairingCode,
    pairingMessage,
    pairingExpires,
    pairedDevices,
    launchAtLogin,
    screenRecordingNeedsRelaunch,
    captureFailed,
    screenProblem,
    openedScreenPane,
    lastPermissions,
    identity,
    server,
    presence,
    cloudRelayState,
    pairingServer,
    pairingRelay,
    pairingExpiry,
    poll,
    started,
    statusTimer,
    portalConsent,
    portalProblem,
};

std::string_view caseName(ControllerProperty property);

// Tells observers of changed properties; main thread only.
class ObservationRegistrar {
public:
    using Observer = std::function<void(ControllerProperty)>;
    // Called after every write that changed a property (and every write of the three that always
    // notify). Observers live as long as the registrar.
    void observe(Observer observer) { observers_.push_back(std::move(observer)); }
    void didChange(ControllerProperty property) const {
        for (const auto& observer : observers_) observer(property);
    }

private:
    std::vector<Observer> observers_;
};

// One observed property: a write compares first and notifies only when the value changed, except
// for properties made with alwaysNotify, where every write notifies.
template <class T, bool alwaysNotify = false>
class Observed {
public:
    Observed(ObservationRegistrar& registrar, ControllerProperty property, T initial = T{})
        : registrar_(registrar), property_(property), value_(std::move(initial)) {}
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    const T& operator()() const { return value_; }
    const T& get() const { return value_; }
    // True when observers were told.
    bool set(T value) {
        if constexpr (!alwaysNotify) {
            if (value == value_) {
                value_ = std::move(value);
                return false;
            }
        }
        value_ = std::move(value);
        registrar_.didChange(property_);
        return true;
    }
    ControllerProperty property() const { return property_; }

private:
    ObservationRegistrar& registrar_;
    const ControllerProperty property_;
    T value_;
};

using WallTime = std::chrono::system_clock::time_point;

// The controller's state as the menu and the status file read it. Main thread only.
struct ControllerState {
    ControllerState(bool screenRecordingAtLaunch, HelperOptions options, std::string macName)
        : screenRecordingAtLaunch(screenRecordingAtLaunch), options(std::move(options)), macName(std::move(macName)) {}
    ControllerState(const ControllerState&) = delete;
    ControllerState& operator=(const ControllerState&) = delete;

    ObservationRegistrar registrar;

    Observed<bool> listening{registrar, ControllerProperty::listening, false};
    Observed<std::uint16_t> port{registrar, ControllerProperty::port, 0};
    Observed<std::optional<std::string>> problem{registrar, ControllerProperty::problem};
    Observed<std::optional<std::string>> clientName{registrar, ControllerProperty::clientName};
    Observed<double> fps{registrar, ControllerProperty::fps, 0};
    Observed<std::int64_t> bitrate{registrar, ControllerProperty::bitrate, 0};
    Observed<double> encodeMs{registrar, ControllerProperty::encodeMs, 0};
    Observed<std::string> captureMode{registrar, ControllerProperty::captureMode, "none"};
    Observed<std::string> codec{registrar, ControllerProperty::codec};
    Observed<std::string> videoSize{registrar, ControllerProperty::videoSize};
    Observed<std::string> link{registrar, ControllerProperty::link};
    Observed<std::optional<double>> rttMs{registrar, ControllerProperty::rttMs};
    Observed<TailscaleInfo> tailscale{registrar, ControllerProperty::tailscale};
    Observed<std::shared_ptr<MainTimer>> tailscaleTimer{registrar, ControllerProperty::tailscaleTimer};
    Observed<bool> screenRecordingGranted{registrar, ControllerProperty::screenRecordingGranted, false};
    Observed<bool> accessibilityGranted{registrar, ControllerProperty::accessibilityGranted, false};
    Observed<std::optional<std::string>> pairingCode{registrar, ControllerProperty::pairingCode};
    Observed<std::optional<std::string>> pairingMessage{registrar, ControllerProperty::pairingMessage};
    Observed<std::optional<WallTime>> pairingExpires{registrar, ControllerProperty::pairingExpires};
    Observed<std::vector<std::string>> pairedDevices{registrar, ControllerProperty::pairedDevices};
    Observed<bool> launchAtLogin{registrar, ControllerProperty::launchAtLogin, false};
    Observed<bool> screenRecordingNeedsRelaunch{registrar, ControllerProperty::screenRecordingNeedsRelaunch, false};
    Observed<bool> captureFailed{registrar, ControllerProperty::captureFailed, false};
    // Why the screen cannot be captured on this desktop, in one line (a Wayland session without a
    // working screen cast); nothing elsewhere.
    Observed<std::optional<std::string>> screenProblem{registrar, ControllerProperty::screenProblem};
    const bool screenRecordingAtLaunch;
    Observed<bool> openedScreenPane{registrar, ControllerProperty::openedScreenPane, false};
    Observed<std::optional<HelperPermissionState>> lastPermissions{registrar, ControllerProperty::lastPermissions};
    const HelperOptions options;
    const std::string macName;
    Observed<HelperIdentity> identity{registrar, ControllerProperty::identity};
    Observed<std::shared_ptr<ControllerServer>, true> server{registrar, ControllerProperty::server};
    Observed<std::shared_ptr<PresenceClient>> presence{registrar, ControllerProperty::presence};
    Observed<std::string> cloudRelayState{registrar, ControllerProperty::cloudRelayState, "off"};
    Observed<std::shared_ptr<HelperPairingServer>, true> pairingServer{registrar, ControllerProperty::pairingServer};
    Observed<std::shared_ptr<TailscaleRelay>, true> pairingRelay{registrar, ControllerProperty::pairingRelay};
    Observed<std::shared_ptr<MainTimer>> pairingExpiry{registrar, ControllerProperty::pairingExpiry};
    Observed<std::shared_ptr<MainTimer>> poll{registrar, ControllerProperty::poll};
    Observed<bool> started{registrar, ControllerProperty::started, false};
    Observed<std::shared_ptr<MainTimer>> statusTimer{registrar, ControllerProperty::statusTimer};
    // Where the screen and input come through the desktop portal: how far its consent is, and
    // what its last failure said.
    Observed<std::optional<PortalAccess::State>> portalConsent{registrar, ControllerProperty::portalConsent};
    Observed<std::string> portalProblem{registrar, ControllerProperty::portalProblem};

    // The four permission flags as one record.
    HelperPermissionState permissionState() const {
        return {screenRecordingGranted(), accessibilityGranted(), captureFailed(), screenRecordingNeedsRelaunch()};
    }
};

} // namespace veltrik
