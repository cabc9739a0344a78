#pragma once

#include "core/base/Bytes.hpp"
#include "core/transport/SecretBytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

struct evp_pkey_st;

namespace veltrik {

// A failed cryptographic step: a key that cannot be used, an authentication failure, a box of the
// wrong size. The text names the step and never carries key material.
class HelperCryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using ByteView = std::span<const std::uint8_t>;

inline ByteView byteView(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Thin wrappers over OpenSSL for the primitives pairing and sessions need.
namespace HelperCrypto {

inline constexpr std::size_t x25519KeyLength = 32;
inline constexpr std::size_t chaChaKeyLength = 32;
inline constexpr std::size_t chaChaNonceLength = 12;
inline constexpr std::size_t chaChaTagLength = 16;

// From the system's secure random source; throws only when that source fails.
void randomBytes(std::span<std::uint8_t> out);
SecretBytes randomKey(std::size_t length);
std::uint64_t randomUInt64();

// HKDF with SHA-256 (extract and expand); an empty salt means the hash length of zeros.
SecretBytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

inline constexpr std::size_t sha256Length = 32;

// SHA-256 of the bytes.
Bytes sha256(ByteView data);
// HMAC-SHA256 (RFC 2104) of the data under the key.
Bytes hmacSha256(ByteView key, ByteView data);

// An X25519 private key for one key agreement.
class X25519PrivateKey {
public:
    // A fresh random key.
    static X25519PrivateKey generate();
    // A key from its 32 raw bytes; throws for any other length.
    static X25519PrivateKey fromRaw(ByteView raw);

    X25519PrivateKey(X25519PrivateKey&&) noexcept;
    X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept;
    ~X25519PrivateKey();

    // The 32 raw bytes of the public key.
    Bytes publicKey() const;
    // The shared secret with a peer's 32 raw public-key bytes. Throws for another length and for
    // a low-order peer key (the all-zero secret).
    SecretBytes sharedSecret(ByteView peerPublicKey) const;

private:
    explicit X25519PrivateKey(evp_pkey_st* key);
    evp_pkey_st* key_ = nullptr;
};

// ChaCha20-Poly1305 in the combined form: nonce (12), ciphertext, tag (16).
Bytes chaChaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData);
// With a fresh random nonce.
Bytes chaChaPolySeal(ByteView key, ByteView plaintext, ByteView additionalData);
// Throws when the box is shorter than nonce + tag or does not authenticate.
SecretBytes chaChaPolyOpen(ByteView key, ByteView combined, ByteView additionalData);

} // namespace HelperCrypto
} // namespace veltrik
