/*
 * Derives keys and sealed messages from raw byte strings with free functions that share no state.
 * hmacSha256 carries hkdf, and wrappingKey feeds hkdf a shared secret such as x25519 returns. The
 * 32 bytes that come out have the key size chachaSeal and chachaOpen need. A failed OpenSSL step
 * in x25519Public, x25519 or chachaSeal is a non-fatal test failure, while chachaOpen answers with
 * an empty optional, so a test can expect a refusal.
 */
#pragma once

// The pairing derivations rebuilt from OpenSSL's HMAC, X25519 and ChaCha20-Poly1305 directly, so
// that the tests of the pairing code do not check it against itself.

#include "core/base/Bytes.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace veltrik::test {

// The labels written out again: a change to them breaks every paired controller.
constexpr std::string_view sessionSalt = "veltrik-session-psk-v1";
constexpr std::string_view pairingSalt = "veltrik-pairing-psk-v1";
constexpr std::string_view pskInfo = "tls-psk";
constexpr std::string_view wrapSalt = "veltrik-wrap-v1";

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

template <class Container>
inline Bytes plainBytes(const Container& c) {
    return Bytes(c.begin(), c.end());
}

inline Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    unsigned char out[32];
    unsigned int length = 0;
    // An empty vector may have a null data pointer, and HMAC takes a null key to mean "keep the
    // earlier key". The address of this byte stands in, with length 0, so it is not read.
    const unsigned char empty = 0;
    HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), int(key.size()), data.empty() ? &empty : data.data(),
         data.size(), out, &length);
    return Bytes(out, out + length);
}

// RFC 5869, extract then expand.
inline Bytes hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
    const Bytes prk = hmacSha256(salt.empty() ? Bytes(32, 0) : salt, ikm);
    Bytes out, t;
    // The block counter is one byte starting at 1, so length may be at most 255 * 32 = 8160. A
    // length of 42 takes two rounds, 64 bytes, and the resize below cuts them to 42.
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        // t is still empty in the first round, so block one covers only info and the counter;
        // later blocks chain on the one before.
        t = hmacSha256(prk, concat({t, info, Bytes{i}}));
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(length);
    return out;
}

inline Bytes x25519Public(const Bytes& privateRaw) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateRaw.data(), privateRaw.size());
    Bytes out(32);
    std::size_t length = out.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, out.data(), &length), 1);
    EVP_PKEY_free(key);
    return out;
}

inline Bytes x25519(const Bytes& privateRaw, const Bytes& peerPublic) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateRaw.data(), privateRaw.size());
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(32);
    std::size_t length = out.size();
    const bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_derive(ctx, out.data(), &length) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(key);
    EXPECT_TRUE(ok);
    return out;
}

// The combined form: nonce, ciphertext, tag.
inline Bytes chachaSeal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
    // Only pointers reach the cipher, so the key must hold 32 bytes and the nonce 12, the cipher's
    // default length.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes body(plaintext.size()), tag(16);
    int length = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1;
    // A null output buffer marks the input as associated data: authenticated, not encrypted. It
    // has to go in before the plaintext.
    if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), int(aad.size())) == 1;
    if (ok && !plaintext.empty())
        ok = EVP_EncryptUpdate(ctx, body.data(), &length, plaintext.data(), int(plaintext.size())) == 1;
    // The tag can be read only after the final call.
    ok = ok && EVP_EncryptFinal_ex(ctx, body.data() + body.size(), &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return concat({nonce, body, tag});
}

inline std::optional<Bytes> chachaOpen(const Bytes& key, const Bytes& combined, const Bytes& aad) {
    // 28 is the 12-byte nonce plus the 16-byte tag. Exactly 28 bytes is a sealed empty plaintext,
    // and 33 bytes carry 5 of ciphertext.
    if (combined.size() < 28) return std::nullopt;
    const Bytes nonce(combined.begin(), combined.begin() + 12);
    const Bytes body(combined.begin() + 12, combined.end() - 16);
    Bytes tag(combined.end() - 16, combined.end());
    Bytes out(body.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1;
    if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), int(aad.size())) == 1;
    if (ok && !body.empty()) ok = EVP_DecryptUpdate(ctx, out.data(), &length, body.data(), int(body.size())) == 1;
    // The final call compares the tag, so the tag is set first. Until it succeeds, out holds
    // unauthenticated plaintext, which is why a failure returns nothing.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + body.size(), &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(body.size());
    return out;
}

// The wrapping key of an answer, from either side's view of the same two public keys.
inline Bytes wrappingKey(const Bytes& shared, std::string_view code, const Bytes& controllerPublic, const Bytes& helperPublic) {
    // The controller's key comes first on both sides; swapping the two would give another key.
    return hkdf(shared, concat({bytesOf(wrapSalt), bytesOf(code)}), concat({controllerPublic, helperPublic}), 32);
}

inline Bytes counting(std::uint8_t start, std::size_t n = 32) {
    Bytes out(n);
    // Values wrap at 256: start 250 with n 8 gives 250 to 255, then 0 and 1.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(start + i);
    return out;
}

} // namespace veltrik::test
