#pragma once

#include "core/base/Bytes.hpp"
#include "core/wire/HelperMessage.hpp"
#include "core/transport/HelperCrypto.hpp"
#include "core/transport/SecretBytes.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrik {

// Pairing codes, the helper key, the keys derived from them, and the wrap of the helper key
// handed to a new controller.
namespace HelperPairing {

inline constexpr std::size_t keyLength = 32;
inline constexpr std::size_t sealedKeyLength = HelperCrypto::chaChaNonceLength + keyLength + HelperCrypto::chaChaTagLength;

// A new six-digit code, uniform over 000000 to 999999.
std::string makeCode();
// The same from a given source of 64-bit random values (tests force the draws).
std::string makeCode(const std::function<std::uint64_t()>& random64);
// The six digits of a typed code (spaces and hyphens dropped), or nothing.
std::optional<std::string> normalizeCode(std::string_view typed);

// A new 32-byte helper key.
SecretBytes makeKey();
// The pre-shared key of session connections.
SecretBytes sessionPSK(ByteView key);
// The pre-shared key of pairing connections, from the code exactly as given.
SecretBytes pairingPSK(std::string_view code);

// The welcome for a new controller: the helper key sealed for the controller's public key under a
// fresh helper key pair, bound to the code and the helper ID. Throws HelperCryptoError when the
// controller's key cannot be used.
HelperMessage::PairWelcome sealKey(ByteView controllerPublicKey, std::string_view code, ByteView helperKey,
                                   std::string_view helperID, std::string_view macName);

// The controller's side: the helper key from the welcome. Throws HelperCryptoError when a step
// fails, HelperPairingError::badKey when the plaintext is not 32 bytes.
SecretBytes openKey(std::string_view helperID, ByteView helperPublicKey, ByteView sealedKey,
                    std::string_view code, const HelperCrypto::X25519PrivateKey& controllerKey);

} // namespace HelperPairing
} // namespace veltrik
