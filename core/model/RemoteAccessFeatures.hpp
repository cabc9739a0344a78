#pragma once

namespace veltrik::RemoteAccessFeatures {

// Build switch for Tailscale support: the port relays, the status probe and the address message.
inline constexpr bool tailscaleEnabled = false;

} // namespace veltrik::RemoteAccessFeatures
