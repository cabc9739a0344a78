#pragma once

#include <string_view>

// Fixed rendezvous labels. The rendezvous service derives the same keys from them, so both ends
// must use exactly these bytes; they differ from the pairing labels so no key is ever reused.
namespace veltrik::RendezvousLabels {

// HKDF info of the rendezvous authentication key.
inline constexpr std::string_view authLabel = "veltrik-rendezvous-auth-key-1";
// Hashed in front of the authentication key to make the rendezvous id.
inline constexpr std::string_view idLabel = "veltrik-rdv-id-v1";

static_assert(authLabel.size() == 29);
static_assert(idLabel.size() == 17);

constexpr bool isPrintableAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) > 0x7e || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}
static_assert(isPrintableAscii(authLabel) && isPrintableAscii(idLabel));

} // namespace veltrik::RendezvousLabels
