/*
 * Checks the crypto helpers against published test vectors and then against input they must
 * refuse. Known answers catch a routine that agrees with itself but not with other
 * implementations, which a round trip alone would miss. Expected values are kept as hex and
 * compared through toHex, so a mismatch prints readably. The sealing tests share one set of
 * constants, and tests without a fixed answer check sizes, differences between random values, or a
 * thrown HelperCryptoError.
 */
#include "core/transport/HelperCrypto.hpp"
#include "core/transport/tests/TestHex.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using namespace veltrik::HelperCrypto;
using veltrik::test::fromHex;
using veltrik::test::toHex;

TEST(HelperCrypto, HkdfSha256MatchesRfc5869) {
    struct Case {
        const char* name;
        std::string salt, info;
        // SHA-256 yields 32 bytes, so 42 bytes of output take a second expansion round, of which
        // only the first 10 bytes are used.
        std::size_t length;
        const char* okm;
    };
    const Case cases[] = {
        {"A.1 basic", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.3 empty salt and info", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        const Bytes ikm(22, 0x0b); // both vectors use 22 bytes of 0x0b
        const auto okm = hkdfSha256(ikm, fromHex(c.salt), fromHex(c.info), c.length);
        EXPECT_EQ(toHex(okm), c.okm) << c.name;
    }
}

TEST(HelperCrypto, HmacSha256MatchesRfc4231AndSha256TheFips180Example) {
    struct Case {
        const char* name;
        Bytes key, data;
        const char* mac;
    };
    // Copies the characters without a terminating zero, which would change the digest.
    const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    const Case cases[] = {
        {"case 1", Bytes(20, 0x0b), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 6, key longer than a block", Bytes(131, 0xaa),
         text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // HMAC-SHA-256 works on blocks of 64 bytes. The keys of 4 and 20 bytes are padded to that
    // size, while the key of 131 bytes is first replaced by its 32 byte hash, so both paths are
    // covered.
    for (const auto& c : cases) EXPECT_EQ(toHex(hmacSha256(c.key, c.data)), c.mac) << c.name;
    EXPECT_EQ(toHex(sha256(text("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(toHex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HelperCrypto, HkdfAcceptsEmptyKeyMaterial) {
    // A stored helper key of any length, also none, still derives a key.
    EXPECT_EQ(hkdfSha256({}, fromHex("01"), {}, 32).size(), 32u);
}

TEST(HelperCrypto, X25519MatchesRfc7748) {
    const auto alice = X25519PrivateKey::fromRaw(fromHex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    const auto bob = X25519PrivateKey::fromRaw(fromHex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    EXPECT_EQ(toHex(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Both directions must give the same secret, since that is how two peers reach one key without
    // sending it.
    EXPECT_EQ(toHex(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(toHex(bob.sharedSecret(alice.publicKey())), shared);
}

TEST(HelperCrypto, X25519RefusesUnusablePublicKeys) {
    // A random key will do, because a low-order point gives an all-zero secret with any X25519
    // private key. Such a result would not depend on the private key at all, so it must be refused
    // and not returned.
    const auto key = X25519PrivateKey::generate();
    const char* lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char* hex : lowOrder) EXPECT_THROW(key.sharedSecret(fromHex(hex)), HelperCryptoError) << hex;
    // Lengths just below and just above 32 bytes, and none at all, must throw and not be padded or
    // cut.
    EXPECT_THROW(key.sharedSecret(Bytes(31, 9)), HelperCryptoError);
    EXPECT_THROW(key.sharedSecret(Bytes(33, 9)), HelperCryptoError);
    EXPECT_THROW(key.sharedSecret({}), HelperCryptoError);
    EXPECT_THROW(X25519PrivateKey::fromRaw(Bytes(31, 1)), HelperCryptoError);
}

TEST(HelperCrypto, X25519FreshKeysDiffer) {
    // The public key follows from the private one, so equal public keys would mean the generator
    // had repeated itself.
    EXPECT_NE(X25519PrivateKey::generate().publicKey(), X25519PrivateKey::generate().publicKey());
}

namespace {

const std::string rfc8439Plaintext =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
    "would be it.";
const char* rfc8439Key = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
const char* rfc8439Nonce = "070000004041424344454647";
const char* rfc8439Aad = "50515253c0c1c2c3c4c5c6c7";
const char* rfc8439Ciphertext =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
    "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
    "3ff4def08e4b7a9de576d26586cec64b6116";
const char* rfc8439Tag = "1ae10b594f09e26a7e902ecbd0600691";

} // namespace

TEST(HelperCrypto, ChaChaPolyMatchesRfc8439) {
    const auto sealed = chaChaPolySeal(fromHex(rfc8439Key), fromHex(rfc8439Nonce), byteView(rfc8439Plaintext),
                                       fromHex(rfc8439Aad));
    // The sealed box is the nonce, the ciphertext and the tag in one run, so the receiver needs
    // only the key and the associated data to open it.
    EXPECT_EQ(toHex(sealed), std::string(rfc8439Nonce) + rfc8439Ciphertext + rfc8439Tag);
    const auto opened = chaChaPolyOpen(fromHex(rfc8439Key), sealed, fromHex(rfc8439Aad));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), rfc8439Plaintext);
}

TEST(HelperCrypto, ChaChaPolyOpenRefusesAlteredBoxes) {
    const Bytes key = fromHex(rfc8439Key), aad = fromHex(rfc8439Aad);
    // This overload takes no nonce and picks one itself, so the box differs from run to run; the
    // checks below rely on its layout and not on its bytes.
    const Bytes sealed = chaChaPolySeal(key, byteView(rfc8439Plaintext), aad);
    ASSERT_EQ(sealed.size(), 12 + rfc8439Plaintext.size() + 16);
    // Flips one bit in each byte in turn: bytes 0 to 11 are the nonce, the last 16 the tag and
    // those between the ciphertext. No part of the box may change unnoticed.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes altered = sealed;
        altered[i] ^= 0x01;
        EXPECT_THROW(chaChaPolyOpen(key, altered, aad), HelperCryptoError) << "byte " << i;
    }
    Bytes otherKey = key;
    otherKey[0] ^= 1;
    EXPECT_THROW(chaChaPolyOpen(otherKey, sealed, aad), HelperCryptoError);
    EXPECT_THROW(chaChaPolyOpen(key, sealed, {}), HelperCryptoError);
    // 27 bytes is one short of the 12 byte nonce and 16 byte tag that each box must hold.
    EXPECT_THROW(chaChaPolyOpen(key, Bytes(sealed.begin(), sealed.begin() + 27), aad), HelperCryptoError);
    // A box of exactly nonce and tag is well formed and holds an empty plaintext.
    EXPECT_TRUE(chaChaPolyOpen(key, chaChaPolySeal(key, {}, aad), aad).empty());
}

TEST(HelperCrypto, RandomNoncesDiffer) {
    const Bytes key(32, 7);
    // Key and plaintext are the same in both calls, so only the nonce can set the boxes apart. A
    // nonce used twice under one key would reveal how two plaintexts differ.
    const auto a = chaChaPolySeal(key, Bytes(32, 1), {});
    const auto b = chaChaPolySeal(key, Bytes(32, 1), {});
    EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
}
