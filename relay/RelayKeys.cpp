/*
 * Derives two values from one secret and signs requests with them. The secret goes through HKDF to
 * give the 32-byte signing key, and a hash over a label and that key gives the public-facing id.
 * Signing puts the id into the signed text, so a signature holds for one id, role, operation and
 * time.
 */
#include "relay/RelayKeys.hpp"

#include "core/transport/HelperCrypto.hpp"
#include "relay/RendezvousLabels.hpp"

#include <charconv>

namespace veltrik {

// The constructor body reads authKey_, which the initializer list has already filled.
RelayKeys::RelayKeys(std::span<const std::uint8_t> secret)
    : authKey_(HelperCrypto::hkdfSha256(secret, {}, byteView(RendezvousLabels::authLabel), 32)) {
    SecretBytes material(RendezvousLabels::idLabel.begin(), RendezvousLabels::idLabel.end());
    material.insert(material.end(), authKey_.begin(), authKey_.end());
    // 32 hexadecimal digits are the first 16 of the hash's 32 bytes.
    rid_ = hex(HelperCrypto::sha256(material)).substr(0, 32);
}

std::string RelayKeys::registrationHex() const { return hex(authKey_); }

std::string RelayKeys::sign(RelayRole role, std::string_view op, std::int64_t ts) const {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, ts).ptr;
    std::string text;
    text.append(rawValue(role)).append("|").append(op).append("|").append(rid_).append("|").append(digits, end);
    return hex(HelperCrypto::hmacSha256(authKey_, byteView(text)));
}

std::string RelayKeys::hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High half first: 0xa3 becomes "a3".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

} // namespace veltrik
