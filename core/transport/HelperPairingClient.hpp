#pragma once

#include "core/transport/HelperPairingResult.hpp"

#include <cstdint>
#include <string>

namespace veltrik {

// The controller's side of pairing.
namespace HelperPairingClient {

// Connects with the key derived from the code, says pairHello and opens the sealed key of the
// answer. Blocks the calling thread until the one outcome; throws HelperPairingError (wrongCode,
// refused, badKey, connection, timeout after `timeout` seconds). The connection is always
// cancelled by the time it returns.
HelperPairingResult pair(const std::string& host, std::int64_t port, const std::string& code,
                         const std::string& clientID, const std::string& deviceName, double timeout);

} // namespace HelperPairingClient
} // namespace veltrik
