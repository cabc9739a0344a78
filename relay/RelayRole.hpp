#pragma once

#include <optional>
#include <string_view>

namespace veltrik {

// Who signs a rendezvous request.
enum class RelayRole { mac, phone };

constexpr std::string_view rawValue(RelayRole role) { return role == RelayRole::mac ? "mac" : "phone"; }

// Exactly "mac" or "phone"; any other text, other letter cases included, gives nothing.
constexpr std::optional<RelayRole> relayRole(std::string_view raw) {
    if (raw == "mac") return RelayRole::mac;
    if (raw == "phone") return RelayRole::phone;
    return std::nullopt;
}

} // namespace veltrik
