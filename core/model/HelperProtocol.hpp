/*
 * Gathers the helper protocol's version numbers, default port, frame limit, service types and
 * identity texts as compile-time constants.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace veltrik::HelperProtocol {

inline constexpr std::uint16_t version = 6;
// Equal to version now but independent of it, so raising version leaves this unchanged.
inline constexpr std::uint16_t permissionStateVersion = 6;
inline constexpr std::uint16_t helperAddressesVersion = 2;
inline constexpr std::uint16_t defaultPort = 47800;
// 64 · 1024 · 1024.
inline constexpr std::int64_t maxFrameLength = 67'108'864;
inline constexpr std::string_view serviceType = "_veltrik._tcp";
inline constexpr std::string_view pairingServiceType = "_veltrik-pair._tcp";
inline constexpr std::string_view sessionIdentity = "veltrik-session-v1";
inline constexpr std::string_view pairingIdentity = "veltrik-pairing-v1";

// frame(_:) is declared beside the frame decoder, in core/wire/HelperFrameDecoder.hpp.

} // namespace veltrik::HelperProtocol
