/*
 * Wraps OpenSSL primitives in functions that take byte views and return owned buffers. A failed
 * OpenSSL step or a wrong-sized input surfaces as HelperCryptoError, so callers get a whole result
 * or an exception. Random keys, random integers and the nonces of the shorter seal overload all
 * draw on randomBytes. Sealing writes nonce, ciphertext and tag as one buffer, and opening splits
 * the same layout. The only state kept between calls is the key handle that an X25519PrivateKey
 * owns.
 */
#include "core/transport/HelperCrypto.hpp"
#include "core/transport/OpenSSLLifetime.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>

namespace veltrik::HelperCrypto {

namespace {

// OpenSSL treats a null octet-string pointer as "not given"; empty inputs still need one.
const std::uint8_t emptyByte = 0;

// The const is cast away only because OSSL_PARAM constructors take a mutable pointer; the input
// bytes are just read.
void* octets(ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? &emptyByte : v.data()); }

// Frees the context on every exit, including a throw from intLength halfway through a cipher call.
// Allocation can yield null, so users test ctx first.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

struct PkeyContext {
    EVP_PKEY_CTX* ctx;
    ~PkeyContext() { EVP_PKEY_CTX_free(ctx); }
};

struct Pkey {
    EVP_PKEY* key;
    ~Pkey() { EVP_PKEY_free(key); }
};

// Guards OpenSSL parameters of type int: 2147483647 passes, while one more would no longer fit and
// throws instead.
int intLength(std::size_t n) {
    if (n > std::size_t(INT_MAX)) throw HelperCryptoError("input too large");
    return int(n);
}

} // namespace

void randomBytes(std::span<std::uint8_t> out) {
    // An empty request succeeds without consulting the generator.
    if (out.empty()) return;
    if (RAND_bytes(out.data(), intLength(out.size())) != 1) throw HelperCryptoError("random source failed");
}

SecretBytes randomKey(std::size_t length) {
    SecretBytes key(length);
    randomBytes(key);
    return key;
}

std::uint64_t randomUInt64() {
    std::uint8_t b[8];
    randomBytes(b);
    std::uint64_t v = 0;
    // The first byte ends up most significant: 01 00 00 00 00 00 00 02 becomes 0x0100000000000002.
    for (auto byte : b) v = (v << 8) | byte;
    OPENSSL_cleanse(b, sizeof b);
    return v;
}

// Runs HKDF's extract and expand steps together. SHA-256 limits the output to 255 * 32 = 8160
// bytes; a longer request makes the derive fail and throws.
SecretBytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) throw HelperCryptoError("HKDF unavailable");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can go at once, even if
    // creating the context failed.
    EVP_KDF_free(kdf);
    if (!ctx) throw HelperCryptoError("HKDF unavailable");

    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    int n = 0;
    // Length 0 tells OpenSSL to measure the string itself.
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(inputKeyMaterial),
                                                    inputKeyMaterial.size());
    // Empty salt or info is left out, and the end marker moves up: with neither, it lands in
    // params[2]; with both, in params[4].
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
    if (!info.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
    params[n] = OSSL_PARAM_construct_end();

    SecretBytes out(length);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) throw HelperCryptoError("HKDF failed");
    return out;
}

Bytes sha256(ByteView data) {
    Bytes out(sha256Length);
    unsigned int len = 0;
    if (EVP_Digest(octets(data), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != sha256Length)
        throw HelperCryptoError("SHA-256 failed");
    return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
    Bytes out(sha256Length);
    unsigned int len = 0;
    // HMAC takes the key length as int but the data length as size_t, so only the key needs the
    // range check.
    if (!HMAC(EVP_sha256(), octets(key), intLength(key.size()), static_cast<const unsigned char*>(octets(data)),
              data.size(), out.data(), &len) ||
        len != sha256Length)
        throw HelperCryptoError("HMAC-SHA256 failed");
    return out;
}

X25519PrivateKey::X25519PrivateKey(evp_pkey_st* key) : key_(key) {}

// The source is left with a null key, which publicKey and sharedSecret reject by throwing.
X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }

X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&& other) noexcept {
    // Without this test, self-assignment would free the key and then lose the handle.
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

// EVP_PKEY_free cleanses the key material.
X25519PrivateKey::~X25519PrivateKey() { EVP_PKEY_free(key_); }

X25519PrivateKey X25519PrivateKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!key) throw HelperCryptoError("X25519 key generation failed");
    return X25519PrivateKey(key);
}

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw) {
    if (raw.size() != x25519KeyLength) throw HelperCryptoError("X25519 private key must be 32 bytes");
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
    if (!key) throw HelperCryptoError("X25519 private key rejected");
    return X25519PrivateKey(key);
}

Bytes X25519PrivateKey::publicKey() const {
    if (!key_) throw HelperCryptoError("X25519 key moved from");
    Bytes out(x25519KeyLength);
    // Carries the buffer capacity in and the number of bytes written out.
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key_, out.data(), &len) != 1 || len != x25519KeyLength)
        throw HelperCryptoError("X25519 public key unavailable");
    return out;
}

// Returns the raw X25519 output with no key derivation applied.
SecretBytes X25519PrivateKey::sharedSecret(ByteView peerPublicKey) const {
    if (!key_) throw HelperCryptoError("X25519 key moved from");
    if (peerPublicKey.size() != x25519KeyLength) throw HelperCryptoError("X25519 public key must be 32 bytes");
    Pkey peer{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size())};
    if (!peer.key) throw HelperCryptoError("X25519 public key rejected");
    PkeyContext ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr)};
    if (!ctx.ctx || EVP_PKEY_derive_init(ctx.ctx) != 1 || EVP_PKEY_derive_set_peer(ctx.ctx, peer.key) != 1)
        throw HelperCryptoError("X25519 key agreement failed");
    SecretBytes secret(x25519KeyLength);
    std::size_t len = secret.size();
    // OpenSSL already refuses the all-zero result of a low-order point; the check below keeps
    // that guarantee explicit whatever the library does.
    if (EVP_PKEY_derive(ctx.ctx, secret.data(), &len) != 1 || len != x25519KeyLength)
        throw HelperCryptoError("X25519 key agreement failed");
    std::uint8_t any = 0;
    // ORs every byte without an early exit, so the running time does not depend on where the
    // secret has nonzero bytes.
    for (auto b : secret) any |= b;
    if (any == 0) throw HelperCryptoError("X25519 low-order public key");
    return secret;
}

// A 5-byte plaintext gives 33 bytes: nonce at 0-11, ciphertext at 12-16, tag at 17-32. The caller
// must not reuse a nonce with the same key, as that breaks both secrecy and authentication.
Bytes chaChaPolySeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData) {
    if (key.size() != chaChaKeyLength) throw HelperCryptoError("ChaCha20-Poly1305 key must be 32 bytes");
    if (nonce.size() != chaChaNonceLength) throw HelperCryptoError("ChaCha20-Poly1305 nonce must be 12 bytes");
    CipherContext c;
    if (!c.ctx) throw HelperCryptoError("cipher unavailable");
    Bytes out(chaChaNonceLength + plaintext.size() + chaChaTagLength);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    int len = 0;
    // The cipher is chosen first, then the nonce length, and only then are key and nonce loaded,
    // because the length governs how the nonce is read.
    bool ok = EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_IVLEN, int(chaChaNonceLength), nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) == 1;
    // A null output marks the bytes as additional data: authenticated, but not stored in the
    // result. They must go in before the plaintext.
    if (ok && !additionalData.empty())
        ok = EVP_EncryptUpdate(c.ctx, nullptr, &len, additionalData.data(), intLength(additionalData.size())) == 1;
    std::uint8_t* body = out.data() + chaChaNonceLength;
    int written = 0;
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(c.ctx, body, &len, plaintext.data(), intLength(plaintext.size())) == 1;
        written = len;
    }
    // The tag exists only once the final step has run, so it is fetched last.
    ok = ok && EVP_EncryptFinal_ex(c.ctx, body + written, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, int(chaChaTagLength), body + plaintext.size()) == 1;
    if (!ok) throw HelperCryptoError("ChaCha20-Poly1305 seal failed");
    return out;
}

Bytes chaChaPolySeal(ByteView key, ByteView plaintext, ByteView additionalData) {
    std::uint8_t nonce[chaChaNonceLength];
    randomBytes(nonce);
    return chaChaPolySeal(key, nonce, plaintext, additionalData);
}

SecretBytes chaChaPolyOpen(ByteView key, ByteView combined, ByteView additionalData) {
    if (key.size() != chaChaKeyLength) throw HelperCryptoError("ChaCha20-Poly1305 key must be 32 bytes");
    // Nonce and tag alone take 28 bytes; a box of exactly that size opens to an empty plaintext if
    // its tag matches.
    if (combined.size() < chaChaNonceLength + chaChaTagLength) throw HelperCryptoError("sealed box too short");
    const auto nonce = combined.first(chaChaNonceLength);
    const auto body = combined.subspan(chaChaNonceLength, combined.size() - chaChaNonceLength - chaChaTagLength);
    const auto tag = combined.last(chaChaTagLength);
    CipherContext c;
    if (!c.ctx) throw HelperCryptoError("cipher unavailable");
    // Decryption fills this before the tag is verified; a mismatch throws, so unauthenticated
    // plaintext does not reach the caller.
    SecretBytes out(body.size());
    int len = 0;
    bool ok = EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_IVLEN, int(chaChaNonceLength), nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) == 1;
    if (ok && !additionalData.empty())
        ok = EVP_DecryptUpdate(c.ctx, nullptr, &len, additionalData.data(), intLength(additionalData.size())) == 1;
    int written = 0;
    if (ok && !body.empty()) {
        ok = EVP_DecryptUpdate(c.ctx, out.data(), &len, body.data(), intLength(body.size())) == 1;
        written = len;
    }
    // The expected tag must be set before the final step, which does the comparison.
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, int(chaChaTagLength),
                                   const_cast<std::uint8_t*>(tag.data())) == 1;
    std::uint8_t tail[16];
    // The stream cipher has already produced all its output, so a 5-byte body leaves written at 5
    // and nothing free in out; tail then supplies a valid pointer.
    ok = ok && EVP_DecryptFinal_ex(c.ctx, written < int(out.size()) ? out.data() + written : tail, &len) == 1;
    // A wrong key and altered nonce, ciphertext, tag or additional data all give this same error.
    if (!ok) throw HelperCryptoError("ChaCha20-Poly1305 authentication failed");
    return out;
}

} // namespace veltrik::HelperCrypto
