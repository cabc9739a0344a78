#include "helper/app/ControllerState.hpp"

namespace veltrik {

std::string_view caseName(ControllerProperty property) {
    static constexpr std::string_view names[] = {
        "listening", "port", "problem", "clientName", "fps", "bitrate", "encodeMs", "captureMode", "codec",
        "videoSize", "link", "rttMs", "tailscale", "tailscaleTimer", "screenRecordingGranted",
        "accessibilityGranted", "pairingCode", "pairingMessage", "pairingExpires", "pairedDevices",
        "launchAtLogin", "screenRecordingNeedsRelaunch", "captureFailed", "screenProblem", "openedScreenPane", "lastPermissions",
        "identity", "server", "presence", "cloudRelayState", "pairingServer", "pairingRelay", "pairingExpiry",
        "poll", "started", "statusTimer", "portalConsent", "portalProblem"};
    static_assert(std::size(names) == std::size_t(ControllerProperty::portalProblem) + 1);
    return names[std::size_t(property)];
}

} // namespace veltrik
