/*
 * Makes and checks six-digit pairing codes, derives the pre-shared keys, and wraps the helper key
 * for a new controller. The code feeds both the pairing connection's key and the wrapping key.
 * sealKey and openKey mirror each other: each combines its own private key with the other side's
 * public key, then calls wrappingKey, whose inputs must be identical on both sides.
 */
#include "core/transport/HelperPairing.hpp"

#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperPairingLabels.hpp"

#include <cstdio>

namespace veltrik::HelperPairing {

namespace {

__extension__ typedef unsigned __int128 UInt128;

constexpr std::uint64_t codeRange = 1'000'000;

// The salt is the label followed by the code, the info the controller's public key followed by the
// helper's. Swapping either pair on one side only would give a different key, and opening would
// fail.
SecretBytes wrappingKey(ByteView sharedSecret, std::string_view code, ByteView controllerPublicKey,
                        ByteView helperPublicKey) {
    SecretBytes salt(HelperPairingLabels::keyWrapLabel.begin(), HelperPairingLabels::keyWrapLabel.end());
    salt.insert(salt.end(), code.begin(), code.end());
    Bytes info(controllerPublicKey.begin(), controllerPublicKey.end());
    info.insert(info.end(), helperPublicKey.begin(), helperPublicKey.end());
    return HelperCrypto::hkdfSha256(sharedSecret, salt, info, keyLength);
}

} // namespace

std::string makeCode() { return makeCode(HelperCrypto::randomUInt64); }

std::string makeCode(const std::function<std::uint64_t()>& random64) {
    // Multiply-and-reject: the high half of r * range is uniform once the low halves that would
    // over-represent some results are redrawn.
    const std::uint64_t threshold = (0 - codeRange) % codeRange;
    std::uint64_t n = 0;
    for (;;) {
        // The threshold is 2^64 mod 1,000,000 = 551616. A draw of 2^63 leaves a low half of 0 and
        // is redrawn; 2^63 + 1 leaves 1,000,000, passes, and yields 500000.
        const UInt128 product = UInt128(random64()) * codeRange;
        if (std::uint64_t(product) >= threshold) {
            n = std::uint64_t(product >> 64);
            break;
        }
    }
    char text[8];
    std::snprintf(text, sizeof text, "%06u", unsigned(n));
    std::string code(text, 6);
    OPENSSL_cleanse(text, sizeof text);
    return code;
}

// "123-456" gives "123456"; a letter, a tab or a seventh digit rejects the whole input. Leading
// zeros survive because the code stays text.
std::optional<std::string> normalizeCode(std::string_view typed) {
    std::string digits;
    for (char c : typed) {
        if (c >= '0' && c <= '9')
            digits.push_back(c);
        else if (c != ' ' && c != '-')
            return std::nullopt;
    }
    if (digits.size() != 6) return std::nullopt;
    return digits;
}

SecretBytes makeKey() { return HelperCrypto::randomKey(keyLength); }

SecretBytes sessionPSK(ByteView key) {
    return HelperCrypto::hkdfSha256(key, byteView(HelperPairingLabels::sessionLabel),
                                    byteView(HelperPairingLabels::commonInfoLabel), keyLength);
}

SecretBytes pairingPSK(std::string_view code) {
    return HelperCrypto::hkdfSha256(byteView(code), byteView(HelperPairingLabels::pairingLabel),
                                    byteView(HelperPairingLabels::commonInfoLabel), keyLength);
}

HelperMessage::PairWelcome sealKey(ByteView controllerPublicKey, std::string_view code, ByteView helperKey,
                                   std::string_view helperID, std::string_view macName) {
    auto ephemeral = HelperCrypto::X25519PrivateKey::generate();
    HelperMessage::PairWelcome out;
    out.helperID = std::string(helperID);
    out.macName = std::string(macName);
    out.publicKey = ephemeral.publicKey();
    const SecretBytes shared = ephemeral.sharedSecret(controllerPublicKey);
    const SecretBytes key = wrappingKey(shared, code, controllerPublicKey, out.publicKey);
    // The helper ID is authenticated along with the key, so openKey fails when given a different
    // ID.
    out.sealedKey = HelperCrypto::chaChaPolySeal(key, helperKey, byteView(helperID));
    return out;
}

SecretBytes openKey(std::string_view helperID, ByteView helperPublicKey, ByteView sealedKey, std::string_view code,
                    const HelperCrypto::X25519PrivateKey& controllerKey) {
    const SecretBytes shared = controllerKey.sharedSecret(helperPublicKey);
    const Bytes ownPublic = controllerKey.publicKey();
    // The controller's key comes first here too, matching sealKey.
    const SecretBytes key = wrappingKey(shared, code, ownPublic, helperPublicKey);
    SecretBytes helperKey = HelperCrypto::chaChaPolyOpen(key, sealedKey, byteView(helperID));
    if (helperKey.size() != keyLength) throw HelperPairingError::badKey();
    return helperKey;
}

} // namespace veltrik::HelperPairing
