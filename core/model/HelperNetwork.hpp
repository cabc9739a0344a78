#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Pure tests on host texts: which hosts are on the local network and which are reached through
// Tailscale. Every function takes the text as typed and normalises where it says so.
namespace veltrik::HelperNetwork {

// The domain under which Tailscale names machines, and its IPv6 prefix.
inline constexpr std::string_view tailscaleHostSuffix = ".ts.net";
inline constexpr std::string_view tailscaleIPv6Prefix = "fd7a:115c:a1e0:";

// Trimmed, lowercased, without brackets, zone index and trailing dots.
std::string normalizeHost(std::string_view host);
// The octets of a dotted quad (leading zeros allowed); no normalisation.
std::optional<std::array<int, 4>> ipv4Octets(std::string_view text);
// An IPv4 address in 100.64.0.0/10; no normalisation.
bool isTailscaleIPv4(std::string_view text);
bool isTailscaleHost(std::string_view host);
// Whether a connection from or to that host should use the remote link profile.
bool isRemoteHost(std::string_view host);
bool sameEndpoint(std::string_view hostA, std::uint16_t portA, std::string_view hostB, std::uint16_t portB);

} // namespace veltrik::HelperNetwork
