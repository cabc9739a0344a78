#pragma once

#include <string_view>

// Fixed key-derivation labels. Both ends of the protocol must use exactly these bytes.
namespace veltrik::HelperPairingLabels {

// HKDF salt of the session pre-shared key.
inline constexpr std::string_view sessionLabel = "veltrik-session-psk-v1";
// HKDF salt of the pairing pre-shared key.
inline constexpr std::string_view pairingLabel = "veltrik-pairing-psk-v1";
// HKDF info of both pre-shared keys.
inline constexpr std::string_view commonInfoLabel = "tls-psk";
// First part of the HKDF salt of the key that wraps the helper key during pairing.
inline constexpr std::string_view keyWrapLabel = "veltrik-wrap-v1";

static_assert(sessionLabel.size() == 22);
static_assert(pairingLabel.size() == 22);
static_assert(commonInfoLabel.size() == 7);
static_assert(keyWrapLabel.size() == 15);

constexpr bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) > 0x7e || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}
static_assert(isAscii(sessionLabel) && isAscii(pairingLabel) && isAscii(commonInfoLabel) && isAscii(keyWrapLabel));

} // namespace veltrik::HelperPairingLabels
