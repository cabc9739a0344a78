#pragma once

#include "core/model/HelperAddress.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The ordered endpoints a controller tries when it connects.
namespace veltrik::HelperHostCandidates {

// The port of the optional Tailscale port relay in front of the session listener.
inline constexpr std::uint16_t relayPort = HelperProtocol::defaultPort + 2;

// Without duplicates (same port, same normalised host) or empty hosts; at most max(limit, 1).
// A local host without primary candidates is tried last.
std::vector<HelperAddress> make(const std::optional<std::string>& host, std::uint16_t port,
                                const std::vector<HelperAddress>& primary,
                                const std::vector<HelperAddress>& secondary, std::int64_t limit);

// Puts the relay port before every remote address on the default session port.
std::vector<HelperAddress> withRelayPorts(const std::vector<HelperAddress>& addresses);

// The session endpoint behind an address: the relay port becomes the default session port.
HelperAddress sessionAddress(std::string_view host, std::uint16_t port);

} // namespace veltrik::HelperHostCandidates
