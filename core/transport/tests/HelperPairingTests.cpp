/*
 * Checks how pairing codes are made and cleaned up, how keys are derived from a code or helper
 * key, how the helper key is sealed to a controller and opened again, and what the pairing errors
 * say. Code generation is driven by scripted 64-bit draws, so that results and the number of
 * redraws can be worked out beforehand. The key and box tests compare HelperPairing with reference
 * derivations and with pinned bytes, in both directions: reference boxes go through openKey, and
 * sealKey's output goes through the reference opening. A change to both halves of HelperPairing
 * that still round-trips therefore fails here if it alters the wire format.
 */
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperPairingLabels.hpp"
#include "core/transport/tests/PairingReference.hpp"
#include "core/transport/tests/TestHex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

using namespace veltrik;
using veltrik::test::fromHex;
using veltrik::test::toHex;
using namespace veltrik::test; // the reference derivations

namespace {

// Hands out the given 64-bit values in order and counts how many were taken.
struct Draws {
    std::deque<std::uint64_t> values;
    int taken = 0;
    // Takes one value from the front. The tests pass the object through std::ref, because a copy
    // inside makeCode would leave the caller's count at 0.
    std::uint64_t operator()() {
        ++taken;
        // Running dry is recorded as a failure rather than thrown, and the value returned must be
        // one that is accepted: returning 0 would be redrawn endlessly.
        if (values.empty()) {
            ADD_FAILURE() << "more draws than given";
            return 1; // accepted, ends the loop
        }
        auto v = values.front();
        values.pop_front();
        return v;
    }
};

// The 128-bit type holds the full product of a 64-bit draw and 10^6; __extension__ keeps pedantic
// builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 UInt128;

// A 64-bit value in the middle of those whose scaled draw is n, so it is never redrawn.
std::uint64_t drawFor(std::uint64_t n) {
    // Multiplying the result by 10^6 gives back n x 2^64 + 2^63, less at most 10^6 for the
    // rounding, so the high half is n and the low half lies far above the redraw threshold. For n
    // = 42 the draw is 783986623132655. The shift needs n widened first, or it would overflow 64
    // bits.
    return std::uint64_t(((UInt128(n) << 64) + (UInt128(1) << 63)) / 1'000'000);
}

} // namespace

// Small numbers must keep their leading zeros, since a code is a string of six characters and not
// a number. The count of 1 shows that no draw from drawFor is rejected.
TEST(HelperPairingCode, FormatsSixDigitsWithLeadingZeros) {
    struct Case {
        std::uint64_t n;
        const char* code;
    };
    const Case cases[] = {{42, "000042"}, {0, "000000"}, {7, "000007"}, {123456, "123456"}, {999999, "999999"}};
    for (const auto& c : cases) {
        Draws draws{{drawFor(c.n)}};
        EXPECT_EQ(HelperPairing::makeCode(std::ref(draws)), c.code) << c.n;
        EXPECT_EQ(draws.taken, 1);
    }
    // The largest draw times 10^6 is 10^6 x 2^64 - 10^6, whose high half is 999999, so the scaling
    // cannot reach the seven-digit 1000000.
    Draws top{{~std::uint64_t(0)}};
    EXPECT_EQ(HelperPairing::makeCode(std::ref(top)), "999999");
}

TEST(HelperPairingCode, RedrawsBiasedValues) {
    // Low halves below 2^64 mod 10^6 = 551616 are redrawn; 0 (low half 0) is one of them.
    const std::uint64_t accepted = drawFor(42);
    // Guards the test's own input: if this draw were itself redrawn, the counts below would be
    // wrong for a reason that has nothing to do with makeCode.
    ASSERT_GE(std::uint64_t(UInt128(accepted) * 1'000'000), 551616u);
    // 18446744073710 * 10^6 wraps to the low half 448384, also below the threshold.
    Draws draws{{0, 18446744073710u, accepted}};
    // Without the redraws, the first draw would give "000000" and the second "000001", so both the
    // code and the count show that the two were skipped.
    EXPECT_EQ(HelperPairing::makeCode(std::ref(draws)), "000042");
    EXPECT_EQ(draws.taken, 3);
    Draws edge{{1}}; // the product 10^6 is just above the threshold: accepted, gives 0
    EXPECT_EQ(HelperPairing::makeCode(std::ref(edge)), "000000");
    EXPECT_EQ(edge.taken, 1);

    // The code is the high 64 bits of draw x 10^6; worked out by hand.
    struct Case {
        const char* name;
        std::deque<std::uint64_t> draws;
        const char* code;
        int taken;
    };
    // The threshold itself is accepted. 288211929407638035 x 10^6 has the low half 551616 exactly
    // and the high half 15624. 211731728478038234 x 10^6 has the low half 551552, the nearest
    // possible one below, as 10^6 is a multiple of 64; if kept, it would give "011478". Half the
    // range, 2^63, scales to 500000 with a low half of 0. The follow-up draw 774763251095802
    // leaves 832128 and gives 42.
    const Case cases[] = {
        {"zero is redrawn", {0, ~0ull}, "999999", 2},
        {"half is redrawn", {1ull << 63, 774763251095802ull}, "000042", 2},
        {"low half at the threshold is kept", {288211929407638035ull}, "015624", 1},
        {"low half below the threshold is redrawn", {211731728478038234ull, 774763251095802ull}, "000042", 2},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, since drawing empties the queue and the table is const.
        Draws draws{c.draws};
        EXPECT_EQ(HelperPairing::makeCode(std::ref(draws)), c.code) << c.name;
        EXPECT_EQ(draws.taken, c.taken) << c.name;
    }
}

TEST(HelperPairingCode, SystemDrawsAreSixDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto code = HelperPairing::makeCode();
        ASSERT_EQ(code.size(), 6u);
        for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
        // A generated code must survive the clean-up of typed input unchanged, or a user who types
        // it correctly would end up with another key.
        ASSERT_EQ(HelperPairing::normalizeCode(code), code);
        seen.insert(code);
    }
    // Among 200 draws from a million codes about 0.02 repeated pairs are expected, so allowing up
    // to nine repeats keeps chance failures out while a stuck or narrow generator still shows.
    EXPECT_GT(seen.size(), 190u);
}

// Spaces and hyphen-minuses are dropped wherever they stand, and exactly six ASCII digits must
// then remain. Any other character rejects the whole input instead of being skipped, so "123a456"
// does not become "123456"; too many digits are not cut down either.
TEST(HelperPairingCode, Normalize) {
    struct Case {
        const char* typed;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"123456", "123456"},
        {"123 456", "123456"},
        {"123-456", "123456"},
        {"  1- 2 3--4 -5 6  ", "123456"},
        {"000000", "000000"},
        {"12345", std::nullopt},
        {"1234567", std::nullopt},
        {"123a456", std::nullopt},
        {"123_456", std::nullopt},
        {"", std::nullopt},
        {"123\t456", std::nullopt},
        {"123.456", std::nullopt},
        {"１２３４５６", std::nullopt}, // full-width digits are not "0" to "9"
        {"123456\n", std::nullopt},
        {" - - ", std::nullopt},
        {"12 34 56", "123456"},
        {"- -000042- -", "000042"},
        {"12345a", std::nullopt},
        {"   ", std::nullopt},
        {"+123456", std::nullopt},
        {"123\u2013456", std::nullopt},   // an en dash is no hyphen-minus
        {"123\u00A0456", std::nullopt},   // nor is a no-break space a space
        {"\u0663" "23456", std::nullopt}, // Arabic-Indic digit
        {"123456 7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperPairing::normalizeCode(c.typed), c.code) << '"' << c.typed << '"';
}

TEST(HelperPairingKeys, PreSharedKeysAreFixedDerivations) {
    // Pinned values: both ends of the protocol must derive exactly these bytes.
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i);
    EXPECT_EQ(toHex(HelperPairing::sessionPSK(key)), "0f01186ad3317dc7a3197e8a3c04e6e7517bde4c5025eabec8c4013a2268edd0");
    EXPECT_EQ(toHex(HelperPairing::pairingPSK("123456")),
              "31a504fe7d98883d012589b7eed1f28c784c606f31231a1ab4270ad6770e198b");

    EXPECT_EQ(HelperPairing::sessionPSK(key), HelperPairing::sessionPSK(key));
    Bytes other = key;
    // A single flipped bit in the last byte shows that the whole key counts, up to its end.
    other[31] ^= 1;
    EXPECT_NE(HelperPairing::sessionPSK(key), HelperPairing::sessionPSK(other));
    EXPECT_NE(HelperPairing::pairingPSK("123456"), HelperPairing::pairingPSK("123457"));
    // The same six bytes go in on both sides, so only the differing labels can keep a session key
    // and a pairing key apart.
    EXPECT_NE(HelperPairing::sessionPSK(byteView("123456")), HelperPairing::pairingPSK("123456"));

    // The helper key (or the code's bytes) is the key material, the label the salt.
    const Bytes keys[] = {Bytes(32, 0), counting(0), Bytes(32, 0xff), counting(0x80)};
    for (const auto& key : keys) {
        const auto psk = HelperPairing::sessionPSK(key);
        EXPECT_EQ(toHex(psk), toHex(hkdf(key, bytesOf(sessionSalt), bytesOf(pskInfo), 32))) << toHex(key);
    }
    // The code exactly as given, not normalised.
    const char* codes[] = {"000000", "123456", "999999", "042917", "123 456"};
    // "123 456" gives another key than "123456", so callers have to normalise typed input before
    // they derive from it.
    for (const char* code : codes) {
        const auto psk = HelperPairing::pairingPSK(code);
        EXPECT_EQ(toHex(psk), toHex(hkdf(bytesOf(code), bytesOf(pairingSalt), bytesOf(pskInfo), 32))) << code;
    }
    // Salt and key material are not interchangeable.
    EXPECT_NE(toHex(HelperPairing::sessionPSK(counting(0))),
              toHex(hkdf(bytesOf(sessionSalt), counting(0), bytesOf(pskInfo), 32)));
}

// Compares the labels with the reference's copies and pins their lengths, so a stray terminator or
// an edit made in both places still fails. Changing a label changes the derived keys and cuts off
// peers that use the old one.
TEST(HelperPairingKeys, LabelsAreTheFixedBytes) {
    EXPECT_EQ(HelperPairingLabels::sessionLabel, sessionSalt);
    EXPECT_EQ(HelperPairingLabels::pairingLabel, pairingSalt);
    EXPECT_EQ(HelperPairingLabels::commonInfoLabel, pskInfo);
    EXPECT_EQ(HelperPairingLabels::keyWrapLabel, wrapSalt);
    EXPECT_EQ(sessionSalt.size(), 22u);
    EXPECT_EQ(pairingSalt.size(), 22u);
    EXPECT_EQ(pskInfo.size(), 7u);
    EXPECT_EQ(wrapSalt.size(), 15u);
}

TEST(HelperPairingKeys, MakeKeyIsFreshRandom) {
    const auto a = HelperPairing::makeKey(), b = HelperPairing::makeKey();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

namespace {

const std::string helperID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string code = "123456";

// Returns a new random key on each call, so a test that compares against it later must keep the
// result.
SecretBytes helperKey() { return HelperPairing::makeKey(); }

} // namespace

TEST(HelperPairingWrap, OpensABoxSealedIndependently) {
    // A box built from the documented steps by another implementation.
    const auto controller = HelperCrypto::X25519PrivateKey::fromRaw(Bytes(32, 0x11));
    // The box is a 12-byte nonce, here 00 to 0b, then the 32 encrypted key bytes and the 16-byte
    // tag. The separate 32-byte argument is the sealing side's public key.
    const auto opened = HelperPairing::openKey(
        helperID, fromHex("0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20"),
        fromHex("000102030405060708090a0bfe81ef2d2991ac77b3c72b6824b0ae558ed7a2efe6369ffbe5b1e606c0225e6bd6b3"
                "f7567d6595655cf6e4d9f5a21da0"),
        code, controller);
    Bytes expected(32);
    for (int i = 0; i < 32; ++i) expected[i] = std::uint8_t(0xa0 + i);
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), expected);

    // Boxes sealed here by the documented steps with fixed keys and nonces.
    struct Case {
        const char* name;
        std::string helperID;
        std::string code;
        Bytes helperKey;
    };
    const Case cases[] = {
        {"uuid", helperID, code, counting(0xa0)},
        {"zeros code", helperID, "000000", Bytes(32, 0x42)},
        {"empty helper ID", "", "987654", counting(1)},
        {"non-ASCII helper ID", "H\xC3\xA9lper-\xE2\x9C\x93", "555555", counting(0x10)},
    };
    for (const auto& c : cases) {
        // Fixed private keys make the box the same on every run. The reference seals with the
        // helper's private and the controller's public key, while openKey uses the opposite pair;
        // X25519 gives both the same shared secret.
        const Bytes controllerPrivate = counting(0x31), helperPrivate = counting(0x77);
        const Bytes controllerPublic = x25519Public(controllerPrivate), helperPublic = x25519Public(helperPrivate);
        // The order of the public keys matters: controller first, then helper. Swapping them gives
        // a different wrapping key.
        const Bytes key = wrappingKey(x25519(helperPrivate, controllerPublic), c.code, controllerPublic, helperPublic);
        const Bytes box = chachaSeal(key, counting(0xc0, 12), c.helperKey, bytesOf(c.helperID));
        ASSERT_EQ(box.size(), 60u);
        const auto controller = HelperCrypto::X25519PrivateKey::fromRaw(controllerPrivate);
        // Stops here if the two X25519 implementations disagree on the public key, which would
        // otherwise show up only as a box that does not open.
        ASSERT_EQ(controller.publicKey(), controllerPublic) << c.name;
        const auto openedHere = HelperPairing::openKey(c.helperID, helperPublic, box, c.code, controller);
        EXPECT_EQ(plainBytes(openedHere), c.helperKey) << c.name;
    }
}

TEST(HelperPairingWrap, SealAndOpenRoundTrip) {
    const auto controller = HelperCrypto::X25519PrivateKey::generate();
    const auto key = helperKey();
    const auto a = HelperPairing::sealKey(controller.publicKey(), code, key, helperID, "Mac");
    const auto b = HelperPairing::sealKey(controller.publicKey(), code, key, helperID, "Mac");
    EXPECT_EQ(a.helperID, helperID);
    EXPECT_EQ(a.macName, "Mac");
    EXPECT_EQ(a.publicKey.size(), 32u);
    EXPECT_EQ(a.sealedKey.size(), 60u);
    EXPECT_EQ(HelperPairing::sealedKeyLength, 60u);
    // Each answer has its own ephemeral key and nonce, and both open to the same key.
    EXPECT_NE(a.publicKey, b.publicKey);
    // Only the leading 12 bytes are compared, as they are the nonce; the rest would differ anyway
    // because of the new ephemeral key.
    EXPECT_NE(Bytes(a.sealedKey.begin(), a.sealedKey.begin() + 12), Bytes(b.sealedKey.begin(), b.sealedKey.begin() + 12));
    EXPECT_EQ(HelperPairing::openKey(helperID, a.publicKey, a.sealedKey, code, controller), key);
    EXPECT_EQ(HelperPairing::openKey(helperID, b.publicKey, b.sealedKey, code, controller), key);
}

TEST(HelperPairingWrap, OpenFailsForAnyMismatch) {
    const auto controller = HelperCrypto::X25519PrivateKey::generate();
    const auto sealed = HelperPairing::sealKey(controller.publicKey(), code, helperKey(), helperID, "Mac");
    // Both error types count as a failure to open, since the reason depends on which input is
    // wrong. Any other exception escapes and fails the test.
    auto fails = [&](const std::string& id, const Bytes& pub, const Bytes& box, const std::string& c,
                     const HelperCrypto::X25519PrivateKey& k) {
        try {
            HelperPairing::openKey(id, pub, box, c, k);
        } catch (const HelperCryptoError&) {
            return true;
        } catch (const HelperPairingError&) {
            return true;
        }
        return false;
    };
    // Flips a bit in each byte in turn: 0 to 11 are the nonce, 12 to 43 the ciphertext and 44 to
    // 59 the tag, so no part of the box goes unauthenticated.
    for (std::size_t i = 0; i < sealed.sealedKey.size(); ++i) {
        Bytes box = sealed.sealedKey;
        box[i] ^= 0x80;
        EXPECT_TRUE(fails(helperID, sealed.publicKey, box, code, controller)) << "sealed byte " << i;
    }
    Bytes pub = sealed.publicKey;
    pub[5] ^= 1;
    EXPECT_TRUE(fails(helperID, pub, sealed.sealedKey, code, controller));
    EXPECT_TRUE(fails(helperID, sealed.publicKey, sealed.sealedKey, "123457", controller));
    EXPECT_TRUE(fails("0F8FAD5B-D9CB-469F-A165-70867728950F", sealed.publicKey, sealed.sealedKey, code, controller));
    EXPECT_TRUE(fails(helperID, sealed.publicKey, sealed.sealedKey, code, HelperCrypto::X25519PrivateKey::generate()));
    EXPECT_TRUE(fails(helperID, Bytes(31, 1), sealed.sealedKey, code, controller));
    // Nonce and tag alone take 28 bytes, so 27 is the longest box that cannot hold both. The
    // length has to be checked before the box is split.
    const Bytes shortBox(sealed.sealedKey.begin(), sealed.sealedKey.begin() + 27);
    EXPECT_THROW(HelperPairing::openKey(helperID, sealed.publicKey, shortBox, code, controller), HelperCryptoError);
}

// Tests sealKey without openKey, so a mistake the two share cannot cancel itself out.
TEST(HelperPairingWrap, AWelcomeSealedByTheHelperOpensOnlyTheDocumentedWay) {
    const Bytes controllerPrivate = counting(0x55);
    const Bytes controllerPublic = x25519Public(controllerPrivate);
    const Bytes helperKey = counting(0xe0);
    const auto welcome = HelperPairing::sealKey(controllerPublic, code, helperKey, helperID, "Desk \xE2\x80\x94 3");
    EXPECT_EQ(welcome.helperID, helperID);
    EXPECT_EQ(welcome.macName, "Desk \xE2\x80\x94 3");
    ASSERT_EQ(welcome.publicKey.size(), 32u);
    ASSERT_EQ(welcome.sealedKey.size(), 60u);
    const Bytes sealed = plainBytes(welcome.sealedKey);
    // The controller's side of the key agreement, made from its own private key and the ephemeral
    // public key that travels in the welcome.
    const Bytes shared = x25519(controllerPrivate, welcome.publicKey);

    // The one reading that opens it, and near readings that must not.
    struct Reading {
        const char* name;
        Bytes key;
        Bytes aad;
        bool opens;
    };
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
    // The reading that must open also gives the others their meaning: if the reference opening
    // rejected everything, they would pass without showing anything.
    for (const auto& r : readings) {
        const auto opened = chachaOpen(r.key, sealed, r.aad);
        EXPECT_EQ(opened.has_value(), r.opens) << r.name;
        if (opened) {
            EXPECT_EQ(*opened, helperKey) << r.name;
        }
    }
}

// The reverse of the test before: the reference seals boxes that each depart from the format in
// one point, and openKey must refuse them.
TEST(HelperPairingWrap, OpenTakesOnlyTheDocumentedBox) {
    const Bytes controllerPrivate = counting(0x21), helperPrivate = counting(0x99);
    const Bytes controllerPublic = x25519Public(controllerPrivate), helperPublic = x25519Public(helperPrivate);
    const Bytes shared = x25519(helperPrivate, controllerPublic);
    const Bytes nonce = counting(0x01, 12), helperKey = counting(0x40);
    const auto controller = HelperCrypto::X25519PrivateKey::fromRaw(controllerPrivate);
    struct Variant {
        const char* name;
        Bytes box;
    };
    const Bytes good = wrappingKey(shared, code, controllerPublic, helperPublic);
    Bytes tagFirst = chachaSeal(good, nonce, helperKey, bytesOf(helperID));
    // The rotation moves the last 16 bytes to offset 12, so the tag lies at 12 to 27 and the
    // ciphertext at 28 to 59. The length stays 60, which means a length check alone cannot catch
    // it.
    std::rotate(tagFirst.begin() + 12, tagFirst.end() - 16, tagFirst.end()); // nonce, tag, ciphertext
    const Variant variants[] = {
        {"keys the other way round",
         chachaSeal(wrappingKey(shared, code, helperPublic, controllerPublic), nonce, helperKey, bytesOf(helperID))},
        {"no additional data", chachaSeal(good, nonce, helperKey, {})},
        {"other code in the salt",
         chachaSeal(wrappingKey(shared, "123457", controllerPublic, helperPublic), nonce, helperKey, bytesOf(helperID))},
        {"tag before the ciphertext", tagFirst},
        {"27 bytes", Bytes(27, 0)},
    };
    for (const auto& v : variants)
        EXPECT_ANY_THROW(HelperPairing::openKey(helperID, helperPublic, v.box, code, controller)) << v.name;
    // The same inputs in the right form must open, which shows that the refusals above come from
    // the variations and not from the setup.
    EXPECT_EQ(plainBytes(HelperPairing::openKey(helperID, helperPublic, chachaSeal(good, nonce, helperKey, bytesOf(helperID)),
                                                code, controller)),
              helperKey);
}

TEST(HelperPairingWrap, OpenRejectsAPlaintextOfAnotherLength) {
    // A box that authenticates but carries 31 bytes is not a helper key.
    const auto controller = HelperCrypto::X25519PrivateKey::generate();
    const Bytes shortKey(31, 5);
    const auto sealed = HelperPairing::sealKey(controller.publicKey(), code, shortKey, helperID, "Mac");
    // 12 + 31 + 16 bytes: sealKey accepts a key of this length, so the check on the plaintext
    // falls to openKey.
    EXPECT_EQ(sealed.sealedKey.size(), 59u);
    try {
        HelperPairing::openKey(helperID, sealed.publicKey, sealed.sealedKey, code, controller);
        ADD_FAILURE() << "opened";
    } catch (const HelperPairingError& e) {
        // The error must be badKey and not a HelperCryptoError, because decryption itself
        // succeeded and only the content is unusable.
        EXPECT_EQ(e, HelperPairingError::badKey());
    }
}

TEST(HelperPairingWrap, SealRefusesUnusableControllerKeys) {
    // Besides wrong lengths, the list has two 32-byte values, 0 and 1, that are low-order points:
    // X25519 with them gives an all-zero secret whatever the private key is. A length check alone
    // would let them through.
    const Bytes bad[] = {Bytes(31, 9), Bytes(33, 9), Bytes{}, Bytes(32, 0), fromHex("0100000000000000000000000000000000000000000000000000000000000000")};
    for (const auto& key : bad)
        EXPECT_THROW(HelperPairing::sealKey(key, code, helperKey(), helperID, "Mac"), HelperCryptoError) << toHex(key);
}

// The texts are pinned word for word, and what() has to match description(). An empty detail keeps
// the prefix with its trailing space.
TEST(HelperPairingError, Descriptions) {
    struct Case {
        HelperPairingError error;
        const char* text;
    };
    const Case cases[] = {
        {HelperPairingError::refused("Bad public key"), "The Mac refused pairing: Bad public key"},
        {HelperPairingError::refused(""), "The Mac refused pairing: "},
        {HelperPairingError::connection("Connection refused"), "Could not reach the Mac: Connection refused"},
        {HelperPairingError::wrongCode(),
         "Wrong pairing code, or pairing is not open on the Mac. Open the Quorvantel Helper menu, click Pair an "
         "iPhone or iPad\xE2\x80\xA6, and enter the code shown."},
        {HelperPairingError::badKey(), "Pairing answer was not valid."},
        {HelperPairingError::timeout(), "The Mac did not answer. Is Veltrik Helper running and pairing open?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    // Equality takes in both the kind and the detail: two kinds with the same empty detail still
    // differ.
    EXPECT_EQ(HelperPairingError::refused("a"), HelperPairingError::refused("a"));
    EXPECT_NE(HelperPairingError::refused("a"), HelperPairingError::refused("b"));
    EXPECT_NE(HelperPairingError::refused(""), HelperPairingError::connection(""));
    EXPECT_EQ(HelperPairingError::wrongCode(), HelperPairingError::wrongCode());
    EXPECT_NE(HelperPairingError::badKey(), HelperPairingError::timeout());
}
