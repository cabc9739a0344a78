// Second-reader checks of the pairing keys and the helper-key wrap: the derivations are rebuilt
// here from OpenSSL's HMAC, X25519 and ChaCha20-Poly1305 directly, and the exchange is driven by
// an openssl s_client speaking hand-built frames, so that nothing of the code under test checks
// itself.

#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperPairingLabels.hpp"
#include "core/transport/HelperPairingServer.hpp"
#include "core/transport/tests/TransportTestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace veltrik;
using namespace veltrik::test;

namespace {

// The labels written out again: a change to them breaks every paired controller.
constexpr std::string_view sessionSalt = "veltrik-session-psk-v1";
constexpr std::string_view pairingSalt = "veltrik-pairing-psk-v1";
// Shared by the session and the pairing derivation, so the salt alone keeps the two apart.
constexpr std::string_view pskInfo = "tls-psk";
// Only the first part of the wrap salt: wrappingKey appends the code to it.
constexpr std::string_view wrapSalt = "veltrik-wrap-v1";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies any byte container the code under test returns into Bytes, so that it compares directly
// with the values built here.
template <class Container>
Bytes plainBytes(const Container& c) {
    return Bytes(c.begin(), c.end());
}

Bytes hmacSha256(const Bytes& key, const Bytes& data) {
    unsigned char out[32];
    unsigned int length = 0;
    // data() of an empty vector may be null. This byte gives HMAC a real address while the length
    // stays 0.
    const unsigned char empty = 0;
    HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), int(key.size()), data.empty() ? &empty : data.data(),
         data.size(), out, &length);
    return Bytes(out, out + length);
}

// RFC 5869, extract then expand.
Bytes hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
    // Extract: the salt is the HMAC key and the key material the message. An empty salt stands for
    // 32 zero bytes, the hash length.
    const Bytes prk = hmacSha256(salt.empty() ? Bytes(32, 0) : salt, ikm);
    Bytes out, t;
    // Expand: each block is the HMAC of the previous block, the info and a counter from 1; the
    // first has no previous block. A length of 32 takes one round. The counter is one byte, so
    // length must stay within 255 blocks, 8160 bytes.
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        t = hmacSha256(prk, concat({t, info, Bytes{i}}));
        out.insert(out.end(), t.begin(), t.end());
    }
    // Cuts the surplus of the last block: a length of 40 would produce 64 bytes and keep the first
    // 40.
    out.resize(length);
    return out;
}

// The raw private key may be any 32 bytes, such as those from counting(), because X25519 clamps
// the scalar itself.
Bytes x25519Public(const Bytes& privateRaw) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateRaw.data(), privateRaw.size());
    Bytes out(32);
    std::size_t length = out.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, out.data(), &length), 1);
    EVP_PKEY_free(key);
    return out;
}

Bytes x25519(const Bytes& privateRaw, const Bytes& peerPublic) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateRaw.data(), privateRaw.size());
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(32);
    // In and out: the room in the buffer going in, the bytes written coming out.
    std::size_t length = out.size();
    // The chain stops at the first failure, so a null ctx or peer is never handed to the derive
    // calls. The free functions below accept null.
    const bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_derive(ctx, out.data(), &length) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(key);
    // EXPECT, since ASSERT needs a function returning void. After a failure the test runs on with
    // whatever out holds.
    EXPECT_TRUE(ok);
    return out;
}

// The combined form: nonce, ciphertext, tag.
Bytes chachaSeal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes body(plaintext.size()), tag(16);
    int length = 0;
    // The cipher's default nonce length is 12 bytes and its key is 32; neither size is checked
    // here, so callers must pass exactly that.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1;
    // A null output buffer marks the input as additional data. It has to go in before the
    // plaintext.
    if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), int(aad.size())) == 1;
    if (ok && !plaintext.empty())
        ok = EVP_EncryptUpdate(ctx, body.data(), &length, plaintext.data(), int(plaintext.size())) == 1;
    // The tag exists only after the final call, which adds no bytes for this stream cipher.
    ok = ok && EVP_EncryptFinal_ex(ctx, body.data() + body.size(), &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return concat({nonce, body, tag});
}

std::optional<Bytes> chachaOpen(const Bytes& key, const Bytes& combined, const Bytes& aad) {
    // 12 bytes of nonce and 16 of tag are the least a box can hold; anything shorter would send
    // the iterators below out of range. Exactly 28 means an empty plaintext.
    if (combined.size() < 28) return std::nullopt;
    const Bytes nonce(combined.begin(), combined.begin() + 12);
    const Bytes body(combined.begin() + 12, combined.end() - 16);
    Bytes tag(combined.end() - 16, combined.end());
    // The 16 spare bytes keep the final call's output pointer inside the buffer, even for an empty
    // body.
    Bytes out(body.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1;
    if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), int(aad.size())) == 1;
    if (ok && !body.empty()) ok = EVP_DecryptUpdate(ctx, out.data(), &length, body.data(), int(body.size())) == 1;
    // The expected tag has to be set before the final call, which is where it is compared.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + body.size(), &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The decrypted bytes are already in out by now, but they are dropped unless the tag matched.
    if (!ok) return std::nullopt;
    out.resize(body.size());
    return out;
}

// The wrapping key of an answer, from either side's view of the same two public keys.
Bytes wrappingKey(const Bytes& shared, std::string_view code, const Bytes& controllerPublic, const Bytes& helperPublic) {
    // The order is controller then helper, whichever side computes. With code 123456 the salt is
    // 15 + 6 = 21 bytes, label and code joined without a separator, and the info is the 64 bytes
    // of both keys.
    return hkdf(shared, concat({bytesOf(wrapSalt), bytesOf(code)}), concat({controllerPublic, helperPublic}), 32);
}

// Fixed, recognisable bytes: counting(0x0b) runs from 0b to 2a. Values wrap past ff, as the cast
// keeps the low eight bits.
Bytes counting(std::uint8_t start, std::size_t n = 32) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(start + i);
    return out;
}

// Goes into the box as additional data byte for byte, so even a change of letter case would stop
// it opening.
const std::string helperID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

} // namespace

TEST(PairingConformance, LabelsAreTheFixedBytes) {
    EXPECT_EQ(HelperPairingLabels::sessionLabel, sessionSalt);
    EXPECT_EQ(HelperPairingLabels::pairingLabel, pairingSalt);
    EXPECT_EQ(HelperPairingLabels::commonInfoLabel, pskInfo);
    EXPECT_EQ(HelperPairingLabels::keyWrapLabel, wrapSalt);
    // The lengths pin the copies in this file too, so that a character added to both sides alike
    // still fails.
    EXPECT_EQ(sessionSalt.size(), 22u);
    EXPECT_EQ(pairingSalt.size(), 22u);
    EXPECT_EQ(pskInfo.size(), 7u);
    EXPECT_EQ(wrapSalt.size(), 15u);
}

TEST(PairingConformance, PreSharedKeysAreHkdfOfKeyOrCode) {
    // The helper key (or the code's bytes) is the key material, the label the salt.
    const Bytes keys[] = {Bytes(32, 0), counting(0), Bytes(32, 0xff), counting(0x80)};
    for (const auto& key : keys) {
        const auto psk = HelperPairing::sessionPSK(key);
        // Hex on both sides makes the comparison independent of the returned type and a mismatch
        // readable.
        EXPECT_EQ(toHex(psk), toHex(hkdf(key, bytesOf(sessionSalt), bytesOf(pskInfo), 32))) << toHex(key);
    }
    // The code exactly as given, not normalised.
    const char* codes[] = {"000000", "123456", "999999", "042917", "123 456"};
    for (const char* code : codes) {
        const auto psk = HelperPairing::pairingPSK(code);
        EXPECT_EQ(toHex(psk), toHex(hkdf(bytesOf(code), bytesOf(pairingSalt), bytesOf(pskInfo), 32))) << code;
    }
    // Salt and key material are not interchangeable.
    EXPECT_NE(toHex(HelperPairing::sessionPSK(counting(0))),
              toHex(hkdf(bytesOf(sessionSalt), counting(0), bytesOf(pskInfo), 32)));
}

TEST(PairingConformance, TheControllerOpensAWelcomeSealedHere) {
    // Boxes sealed by the documented steps with fixed keys and nonces.
    struct Case {
        const char* name;
        std::string helperID;
        std::string code;
        Bytes helperKey;
    };
    const Case cases[] = {
        {"uuid", helperID, "123456", counting(0xa0)},
        {"zeros code", helperID, "000000", Bytes(32, 0x42)},
        {"empty helper ID", "", "987654", counting(1)},
        {"non-ASCII helper ID", "H\xC3\xA9lper-\xE2\x9C\x93", "555555", counting(0x10)},
    };
    for (const auto& c : cases) {
        const Bytes controllerPrivate = counting(0x31), helperPrivate = counting(0x77);
        const Bytes controllerPublic = x25519Public(controllerPrivate), helperPublic = x25519Public(helperPrivate);
        // The helper's view of the exchange: its private key with the controller's public one.
        // openKey gets the opposite halves and must arrive at the same secret.
        const Bytes key = wrappingKey(x25519(helperPrivate, controllerPublic), c.code, controllerPublic, helperPublic);
        // The empty helper ID gives empty additional data, which chachaSeal leaves out altogether;
        // openKey must treat it the same way.
        const Bytes box = chachaSeal(key, counting(0xc0, 12), c.helperKey, bytesOf(c.helperID));
        // 12 bytes of nonce, 32 of encrypted key and 16 of tag.
        ASSERT_EQ(box.size(), 60u);
        const auto controller = HelperCrypto::X25519PrivateKey::fromRaw(controllerPrivate);
        // Checked first because the controller's public key is part of the wrap info: a difference
        // here would otherwise surface only as a box that does not open.
        ASSERT_EQ(controller.publicKey(), controllerPublic) << c.name;
        const auto opened = HelperPairing::openKey(c.helperID, helperPublic, box, c.code, controller);
        EXPECT_EQ(plainBytes(opened), c.helperKey) << c.name;
    }
}

TEST(PairingConformance, AWelcomeSealedByTheHelperOpensHere) {
    const Bytes controllerPrivate = counting(0x55);
    const Bytes controllerPublic = x25519Public(controllerPrivate);
    const Bytes helperKey = counting(0xe0);
    const std::string code = "314159";
    // sealKey is given neither a key pair nor a nonce, so its box cannot be compared with fixed
    // bytes. It is opened instead, with the controller's private key and the public key that comes
    // back in the welcome.
    const auto welcome = HelperPairing::sealKey(controllerPublic, code, helperKey, helperID, "Desk \xE2\x80\x94 3");
    EXPECT_EQ(welcome.helperID, helperID);
    EXPECT_EQ(welcome.macName, "Desk \xE2\x80\x94 3");
    // Has to hold before the shared secret is derived, since OpenSSL makes no X25519 key from any
    // other length.
    ASSERT_EQ(welcome.publicKey.size(), 32u);
    ASSERT_EQ(welcome.sealedKey.size(), 60u);
    const Bytes sealed = plainBytes(welcome.sealedKey);
    const Bytes shared = x25519(controllerPrivate, welcome.publicKey);

    // The one reading that opens it, and near readings that must not.
    struct Reading {
        const char* name;
        Bytes key;
        Bytes aad;
        bool opens;
    };
    // Each row after the first changes one ingredient of the derivation or the additional data, so
    // a sealer that followed such a reading would fail both that row and the first.
    const Reading readings[] = {
        {"as documented", wrappingKey(shared, code, controllerPublic, welcome.publicKey), bytesOf(helperID), true},
        {"public keys the other way round", wrappingKey(shared, code, welcome.publicKey, controllerPublic),
         bytesOf(helperID), false},
        {"no helper ID as additional data", wrappingKey(shared, code, controllerPublic, welcome.publicKey), {}, false},
        {"code left out of the salt",
         hkdf(shared, bytesOf(wrapSalt), concat({controllerPublic, welcome.publicKey}), 32), bytesOf(helperID), false},
        {"helper ID in the info",
         hkdf(shared, concat({bytesOf(wrapSalt), bytesOf(code)}),
              concat({controllerPublic, welcome.publicKey, bytesOf(helperID)}), 32),
         bytesOf(helperID), false},
        {"raw shared secret as the key", shared, bytesOf(helperID), false},
    };
    for (const auto& r : readings) {
        const auto opened = chachaOpen(r.key, sealed, r.aad);
        EXPECT_EQ(opened.has_value(), r.opens) << r.name;
        // A missing value has already been judged above; only an opened box has contents to
        // compare.
        if (opened) {
            EXPECT_EQ(*opened, helperKey) << r.name;
        }
    }
}

TEST(PairingConformance, OpenKeyTakesOnlyTheDocumentedBox) {
    const Bytes controllerPrivate = counting(0x21), helperPrivate = counting(0x99);
    const Bytes controllerPublic = x25519Public(controllerPrivate), helperPublic = x25519Public(helperPrivate);
    const Bytes shared = x25519(helperPrivate, controllerPublic);
    const std::string code = "271828";
    const Bytes nonce = counting(0x01, 12), helperKey = counting(0x40);
    const auto controller = HelperCrypto::X25519PrivateKey::fromRaw(controllerPrivate);
    struct Variant {
        const char* name;
        Bytes box;
    };
    // The right wrapping key, used both for boxes that are wrong in some other way and for the
    // good box at the end.
    const Bytes good = wrappingKey(shared, code, controllerPublic, helperPublic);
    Bytes tagFirst = chachaSeal(good, nonce, helperKey, bytesOf(helperID));
    // Moves the 16 tag bytes ahead of the 32 encrypted ones. The box stays 60 bytes long, so a
    // length check alone cannot turn it down.
    std::rotate(tagFirst.begin() + 12, tagFirst.end() - 16, tagFirst.end()); // nonce, tag, ciphertext
    // The 27-byte box is one short of the smallest that can hold a nonce and a tag. The others
    // have the full length and have to fail on the tag.
    const Variant variants[] = {
        {"keys the other way round",
         chachaSeal(wrappingKey(shared, code, helperPublic, controllerPublic), nonce, helperKey, bytesOf(helperID))},
        {"no additional data", chachaSeal(good, nonce, helperKey, {})},
        {"other code in the salt",
         chachaSeal(wrappingKey(shared, "271829", controllerPublic, helperPublic), nonce, helperKey, bytesOf(helperID))},
        {"tag before the ciphertext", tagFirst},
        {"27 bytes", Bytes(27, 0)},
    };
    for (const auto& v : variants)
        EXPECT_ANY_THROW(HelperPairing::openKey(helperID, helperPublic, v.box, code, controller)) << v.name;
    // The control: the same keys, nonce and code open when nothing is altered, so the throws above
    // come from the alterations.
    EXPECT_EQ(plainBytes(HelperPairing::openKey(helperID, helperPublic, chachaSeal(good, nonce, helperKey, bytesOf(helperID)),
                                                code, controller)),
              helperKey);
}

// MARK: the exchange with an openssl client as the controller

namespace {

// Big-endian: 60 is written as 00 00 00 3c.
void putU32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}
void putField(Bytes& out, const Bytes& field) {
    putU32(out, std::uint32_t(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}
// The outer length counts the type byte and the fields but not itself. A type 22 frame with the
// 14-byte text "Bad public key" has a body of 1 + 4 + 14 = 19 bytes, so it starts 00 00 00 13 16
// 00 00 00 0e.
Bytes framed(std::uint8_t type, std::initializer_list<Bytes> fields) {
    Bytes body{type};
    for (const auto& f : fields) putField(body, f);
    Bytes out;
    putU32(out, std::uint32_t(body.size()));
    return concat({out, body});
}

struct Welcome {
    std::string helperID, macName;
    Bytes publicKey, sealedKey;
};

// Finds a framed pairWelcome (type 21: text, text, bytes, bytes) in what the client printed.
std::optional<Welcome> findWelcome(const std::string& output) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(output.data());
    auto u32 = [&](std::size_t at) {
        return std::uint32_t(p[at]) << 24 | std::uint32_t(p[at + 1]) << 16 | std::uint32_t(p[at + 2]) << 8 | p[at + 3];
    };
    // Tries every offset, because s_client prints text of its own around the received bytes. The
    // bound leaves room for the length and the type byte that are read next.
    for (std::size_t at = 0; at + 5 <= output.size(); ++at) {
        if (p[at + 4] != 21) continue;
        const std::size_t end = at + 4 + u32(at);
        // 17 is the type byte plus four empty fields of 4 bytes each. A frame reaching past the
        // output may still be arriving; the search then ends in nullopt and the caller tries again
        // with more output.
        if (u32(at) < 17 || end > output.size()) continue;
        std::size_t cursor = at + 5;
        std::vector<Bytes> fields;
        // The length prefix must lie inside the frame before it is read, and the field it
        // announces must too.
        while (fields.size() < 4 && cursor + 4 <= end && cursor + 4 + u32(cursor) <= end) {
            fields.emplace_back(p + cursor + 4, p + cursor + 4 + u32(cursor));
            cursor += 4 + u32(cursor);
        }
        // Four fields have to fill the frame exactly, which weeds out printed text that happens to
        // hold a 21. The welcome expected below has 36 + 16 + 32 + 60 bytes of fields, so a body
        // of 161.
        if (fields.size() != 4 || cursor != end) continue;
        return Welcome{std::string(fields[0].begin(), fields[0].end()), std::string(fields[1].begin(), fields[1].end()),
                       fields[2], fields[3]};
    }
    return std::nullopt;
}

// What the server's callbacks reported. They may run on another thread than the test, so writes
// and reads take the lock, and the readers return copies that stay valid after it is released.
struct PairingOwner {
    std::mutex lock;
    std::vector<std::string> paired;
    std::vector<std::int64_t> failures;
    std::vector<std::string> pairedNames() {
        std::lock_guard l(lock);
        return paired;
    }
    std::vector<std::int64_t> failureCounts() {
        std::lock_guard l(lock);
        return failures;
    }
};

struct OpenPairing {
    // Declared before the server so that it is destroyed after it: the callbacks write here.
    PairingOwner owner;
    std::shared_ptr<HelperPairingServer> server;
    std::uint16_t port = 0;
    OpenPairing(const std::string& code, const Bytes& helperKey) {
        server = HelperPairingServer::make(code, helperKey, helperID, "Conformance Desk");
        // Both callbacks are in place before start, so no connection can come in unreported. They
        // hold this, so the object must stay where it was built.
        server->onPaired = [this](const std::string& name) {
            std::lock_guard l(owner.lock);
            owner.paired.push_back(name);
        };
        server->onFailedAttempt = [this](std::int64_t n) {
            std::lock_guard l(owner.lock);
            owner.failures.push_back(n);
        };
        // Port 0 lets the system choose a free one; the port returned is what clients connect to.
        port = server->start(0, std::nullopt);
    }
    ~OpenPairing() { server->stop(); }
};

std::vector<std::string> pairingClient(std::uint16_t port, const std::string& code) {
    // The key comes from the HKDF above, not from pairingPSK, so a completed handshake already
    // shows that the server derives the same key from the code.
    return sClient(port, hkdf(bytesOf(code), bytesOf(pairingSalt), bytesOf(pskInfo), 32),
                   {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-psk_identity", "veltrik-pairing-v1"});
}

} // namespace

TEST(PairingConformance, AnOpensslControllerPairsByHand) {
    const std::string code = "602214";
    const Bytes helperKey = counting(0x3c);
    OpenPairing pairing(code, helperKey);

    const Bytes controllerPrivate = counting(0x0b);
    const Bytes controllerPublic = x25519Public(controllerPrivate);
    PeerProcess client(pairingClient(pairing.port, code));
    // The second field is the name that onPaired has to report; the third is the public key the
    // helper wraps for.
    client.write(framed(20, {bytesOf("controller-7"), bytesOf("Kitchen iPad"), controllerPublic}));

    std::optional<Welcome> welcome;
    // Parses the growing output afresh on each try and keeps the result of the last one.
    ASSERT_TRUE(eventually([&] { return (welcome = findWelcome(client.output())).has_value(); })) << client.output();
    EXPECT_EQ(welcome->helperID, helperID);
    EXPECT_EQ(welcome->macName, "Conformance Desk");
    ASSERT_EQ(welcome->publicKey.size(), 32u);
    ASSERT_EQ(welcome->sealedKey.size(), 60u);
    // The controller's view: its own private key with the helper's public key from the welcome.
    const Bytes key = wrappingKey(x25519(controllerPrivate, welcome->publicKey), code, controllerPublic, welcome->publicKey);
    // A box that does not open yields nullopt, which is unequal to the key and fails here as well.
    EXPECT_EQ(chachaOpen(key, welcome->sealedKey, bytesOf(helperID)), helperKey);
    // The client may see the welcome before the callback has run, so the report is waited for.
    ASSERT_TRUE(eventually([&] { return !pairing.owner.pairedNames().empty(); }));
    EXPECT_EQ(pairing.owner.pairedNames(), std::vector<std::string>{"Kitchen iPad"});
    EXPECT_TRUE(pairing.owner.failureCounts().empty());
}

TEST(PairingConformance, RefusalsAreTheDocumentedFrames) {
    const std::string code = "161803";
    // One server serves all the cases, so a refusal must leave it open for the next client.
    OpenPairing pairing(code, counting(0));
    struct Case {
        const char* name;
        Bytes sent;
        std::string reason;
    };
    // Each client uses the right code, so the handshake succeeds and it is the message that is
    // refused. The low-order key has the full 32 bytes, so checking the length alone would let it
    // through.
    const Case cases[] = {
        {"not a hello", HelperProtocol::frame(ping(9)), "Expected pairHello"},
        {"31-byte public key", framed(20, {bytesOf("c"), bytesOf("d"), Bytes(31, 9)}), "Bad public key"},
        {"low-order public key", framed(20, {bytesOf("c"), bytesOf("d"), Bytes(32, 0)}), "Bad public key"},
    };
    for (const auto& c : cases) {
        PeerProcess client(pairingClient(pairing.port, code));
        client.write(c.sent);
        // Type 22 with the reason as its only field, built by hand and looked for byte for byte.
        const Bytes expected = framed(22, {bytesOf(c.reason)});
        EXPECT_TRUE(client.waitFor(bytesText(expected))) << c.name << ": " << client.output();
        // The helper closes the connection after its refusal.
        EXPECT_TRUE(client.waitForExit()) << c.name;
    }
    // An absence cannot be polled for. The empty job runs synchronously on the server's queue, so
    // that callbacks queued before it are done when the lists are read.
    pairing.server->queue()->runSync([] {});
    // A refused message counts neither as a failed attempt nor as a pairing.
    EXPECT_TRUE(pairing.owner.failureCounts().empty());
    EXPECT_TRUE(pairing.owner.pairedNames().empty());
}

TEST(PairingConformance, AnOpensslControllerWithAnotherCodeIsAWrongCode) {
    OpenPairing pairing("141421", counting(0));
    for (std::int64_t attempt = 1; attempt <= 2; ++attempt) {
        // One digit off gives an unrelated pre-shared key, so the TLS handshake fails before any
        // pairing message is exchanged.
        PeerProcess client(pairingClient(pairing.port, "141422"));
        EXPECT_TRUE(client.waitForExit()) << client.output();
        // Waits for this attempt to be counted before the next client starts, which fixes the
        // order checked below.
        ASSERT_TRUE(eventually([&] { return pairing.owner.failureCounts().size() == std::size_t(attempt); }));
    }
    // The callback gets a running total, not 1 for each failure.
    EXPECT_EQ(pairing.owner.failureCounts(), (std::vector<std::int64_t>{1, 2}));
}

// MARK: the client against helpers that end without an answer

namespace {

// A loopback port whose accepted connections get the given treatment by a thread of their own.
class EndingPort {
public:
    enum class How { closeAtOnce, closeAfterHello, resetAfterHello };

    explicit EndingPort(How how) : how_(how) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        listening_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listening_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Listening before the thread exists means a client can connect as soon as the constructor
        // returns; the connection waits in the backlog until it is accepted.
        EXPECT_EQ(::listen(listening_.fd, 4), 0);
        ::getsockname(listening_.fd, reinterpret_cast<sockaddr*>(&a), &length);
        // The address was zeroed, so bind used port 0; the number the system chose is known only
        // from getsockname.
        port = ntohs(a.sin_port);
        // Started last, when the members it reads are set. It serves a single connection and then
        // ends.
        thread_ = std::thread([this] {
            RawSocket peer;
            peer.fd = ::accept4(listening_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            // Also the way out when no client ever came and the destructor shuts the listener
            // down.
            if (peer.fd < 0) return;
            if (how_ != How::closeAtOnce) {
                char hello[4096];
                pollfd p{peer.fd, POLLIN, 0};
                if (::poll(&p, 1, 30000) > 0) (void)::recv(peer.fd, hello, sizeof hello, 0);
            }
            if (how_ == How::resetAfterHello) {
                // Lingering switched on with a time of zero makes the close send a reset instead
                // of a FIN.
                const linger now{1, 0};
                ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                return;
            }
            // An orderly end: FIN first, then read until the client goes, so that nothing unread
            // turns the close into a reset.
            ::shutdown(peer.fd, SHUT_WR);
            char scratch[4096];
            for (;;) {
                pollfd p{peer.fd, POLLIN, 0};
                // Ends when the client closes, on an error, or after 30 seconds without data.
                if (::poll(&p, 1, 30000) <= 0 || ::recv(peer.fd, scratch, sizeof scratch, 0) <= 0) break;
            }
        });
    }
    // Shutting the listener down wakes a thread still blocked in accept. The join has to follow,
    // because destroying a joinable std::thread terminates the program.
    ~EndingPort() {
        ::shutdown(listening_.fd, SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    How how_;
    RawSocket listening_;
    std::thread thread_;
};

} // namespace

TEST(PairingConformance, AHelperThatEndsWithoutAnswering) {
    struct Case {
        const char* name;
        EndingPort::How how;
        bool wrongCode; // else a connection error
    };
    // An orderly end without an answer counts as a wrong code, even before the client's hello is
    // read; a reset is a connection error.
    const Case cases[] = {
        {"closed at once", EndingPort::How::closeAtOnce, true},
        {"closed after the client's hello", EndingPort::How::closeAfterHello, true},
        {"reset after the client's hello", EndingPort::How::resetAfterHello, false},
    };
    for (const auto& c : cases) {
        // A new port for each case, as each accepts only one connection.
        EndingPort helper(c.how);
        try {
            HelperPairingClient::pair("127.0.0.1", helper.port, "123456", "c", "d", 30);
            // Reached only when pair returns normally, which no case permits.
            ADD_FAILURE() << c.name << ": paired";
        } catch (const HelperPairingError& e) {
            if (c.wrongCode) {
                EXPECT_EQ(e, HelperPairingError::wrongCode()) << c.name << ": " << e.description();
            } else {
                // Only the kind is checked here; the text that goes with a connection error is
                // left open.
                EXPECT_TRUE(std::holds_alternative<HelperPairingError::Connection>(e.value()))
                    << c.name << ": " << e.description();
            }
        }
    }
}
