#pragma once

#include "core/model/HelperAddress.hpp"
#include "core/model/RemoteHost.hpp"

#include <optional>
#include <vector>

namespace veltrik::RemoteAccessFeatures {

// Build switch for Tailscale support: the port relays, the status probe and the address message.
inline constexpr bool tailscaleEnabled = false;

// The endpoints a controller tries, in order. With Tailscale allowed these are the usual
// candidates (at most 6); without it every Tailscale endpoint is left out, the extra hosts are
// ignored, and the primary and the listed hosts come back without duplicates or empty hosts,
// however many there are.
std::vector<HelperAddress> dialCandidates(const std::optional<HelperAddress>& primary,
                                          const std::vector<HelperAddress>& listedHosts,
                                          const std::vector<HelperAddress>& extraHosts, bool allowTailscale);

// The saved hosts without Tailscale endpoints, the first 6 of them.
std::vector<RemoteHost> filteredHosts(const std::vector<RemoteHost>& hosts);

} // namespace veltrik::RemoteAccessFeatures
