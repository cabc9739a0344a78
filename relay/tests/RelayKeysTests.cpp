// The keys are checked against values computed here with OpenSSL calls of the test's own, so a
// fault in the shared crypto wrappers cannot hide behind itself.
#include "relay/RelayKeys.hpp"
#include "relay/RendezvousLabels.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>

using namespace veltrik;

namespace {

// Two lowercase digits per byte with the high half first, so 0x0f gives "0f". It is written here
// and not taken from RelayKeys::hex, which would otherwise be checking itself.
std::string hexOf(const unsigned char* p, std::size_t n) {
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

// HKDF-SHA256 through the EVP_PKEY interface (the library's wrapper uses EVP_KDF), no salt.
std::string independentAuthKey(const Bytes& secret) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    unsigned char out[32];
    std::size_t length = sizeof out;
    // An empty vector may return a null data pointer, so an empty secret is passed as the address
    // of this byte with length 0. The byte itself is never part of the input.
    const unsigned char none = 0;
    // These calls return 1 on success and zero or a negative number on failure, hence the
    // comparison with 1. The order matters: derive_init must come before the parameters, and
    // derive last. With no salt set, HKDF extracts with a key of 32 zero bytes, the hash length.
    // The null test comes first, so a failed allocation skips the rest of the chain.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, secret.empty() ? &none : secret.data(), int(secret.size())) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(RendezvousLabels::authLabel.data()),
                                                int(RendezvousLabels::authLabel.size())) == 1 &&
                    EVP_PKEY_derive(ctx, out, &length) == 1;
    // Freeing a null context does nothing, so this line serves the failed paths as well.
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    // The length is given explicitly because the raw key may contain zero bytes, at which a plain
    // C string would end.
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// The id is the first 16 of the 32 digest bytes of label and key joined without a separator, so it
// has 32 hex digits. The key goes in as its raw 32 bytes, not as hex text.
std::string independentRid(const std::string& authKey) {
    const std::string material = std::string(RendezvousLabels::idLabel) + authKey;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    return hexOf(digest, 16);
}

// The HMAC key is the raw derived key, the same bytes that registrationHex shows as hex. SHA-256
// yields 32 bytes, hence 64 digits.
std::string independentSignature(const std::string& authKey, const std::string& text) {
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), authKey.data(), int(authKey.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &length);
    return hexOf(mac, length);
}

bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Gives 1, 8, 15 and so on, cut to a byte: index 36 holds 253 and index 37 holds 260 - 256 = 4.
// Since 7 is odd, no value repeats within 256 bytes, so a swapped or dropped byte changes the
// secret.
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + 1);
    return b;
}

} // namespace

TEST(RelayKeys, EqualIndependentlyComputedValues) {
    // Besides the 32-byte secret, these cover all zeros, an empty one, a short one and a long one:
    // the secret may have any of these lengths, while the derived key stays at 32 bytes.
    for (const Bytes& secret : {counting(32), Bytes(32, 0), Bytes{}, counting(5), counting(100)}) {
        const RelayKeys keys(secret);
        const auto authKey = independentAuthKey(secret);
        const auto rawAuthKey = reinterpret_cast<const unsigned char*>(authKey.data());
        EXPECT_EQ(keys.registrationHex(), hexOf(rawAuthKey, 32));
        EXPECT_EQ(keys.rid(), independentRid(authKey));
        // The id hashes the derived key, never the secret itself.
        EXPECT_NE(keys.rid(), independentRid(std::string(secret.begin(), secret.end())));

        // The signed text is role, operation, id and time joined by bars. An empty operation keeps
        // its place, so "mac" and -42 give "mac||<rid>|-42", and a negative time keeps its minus
        // sign. The id comes from keys.rid(), which was compared with the independent value above.
        const struct {
            RelayRole role;
            const char* op;
            std::int64_t ts;
            std::string text;
        } signatures[] = {
            {RelayRole::mac, "checkin", 1700000000, "mac|checkin|" + keys.rid() + "|1700000000"},
            {RelayRole::phone, "presence", 1700000000, "phone|presence|" + keys.rid() + "|1700000000"},
            {RelayRole::phone, "connect", 0, "phone|connect|" + keys.rid() + "|0"},
            {RelayRole::mac, "", -42, "mac||" + keys.rid() + "|-42"},
        };
        for (const auto& s : signatures) {
            const auto sig = keys.sign(s.role, s.op, s.ts);
            EXPECT_EQ(sig, independentSignature(authKey, s.text)) << s.text;
            EXPECT_EQ(sig.size(), 64u);
            EXPECT_TRUE(isLowerHex(sig));
        }
        EXPECT_EQ(keys.rid().size(), 32u);
        EXPECT_TRUE(isLowerHex(keys.rid()));
        EXPECT_EQ(keys.registrationHex().size(), 64u);
    }
}

// Fixed values computed apart from this code base (Python's hmac and hashlib): they pin the two
// labels too, which the rendezvous service must share byte for byte.
TEST(RelayKeys, MatchKnownAnswers) {
    // The bytes 0 to 31, written out here so that the fixed answers below depend on no helper of
    // the tests above.
    Bytes ascending(32);
    for (std::size_t i = 0; i < ascending.size(); ++i) ascending[i] = std::uint8_t(i);
    const struct {
        Bytes secret;
        const char *registration, *rid;
    } derivations[] = {
        {ascending, "9b90834f27c94ee9fbca4402f3307b3da73c50a17addc25f666a2fa60dda5e8f", "386124749f72e9c042852c647d6322cb"},
        {Bytes(32, 0), "e58971c95b4c9dfe9218ebfbd505bece27ee2ddbc9515d26c3047018c99f0e26", "bc81672bb3bb3f3aa7c319271ce0bdef"},
        {Bytes{}, "26ee5c92083d8e6b98114579025a4dec8d054a4d80c21b79998d494dbe9c8ac6", "203be3441fb5316b117b2bfd8a4d1129"},
        {Bytes{'x'}, "8749e31ac102dd1976650aed0b0c12cd812acbb4b47a51f0d897b2b25c839fad", "6ca55da1f7d60d90504c5e9154538285"},
    };
    for (const auto& d : derivations) {
        const RelayKeys keys(d.secret);
        EXPECT_EQ(keys.registrationHex(), d.registration) << d.rid;
        EXPECT_EQ(keys.rid(), d.rid);
    }

    const RelayKeys keys(ascending);
    // The two extreme times show that the whole signed 64-bit range is written in decimal;
    // INT64_MIN has no positive counterpart, so code that negates before printing would fail
    // there. The last operation holds the two UTF-8 bytes of an accented letter, which are signed
    // as they stand.
    const struct {
        RelayRole role;
        const char* op;
        std::int64_t ts;
        const char* signature;
    } signatures[] = {
        {RelayRole::mac, "checkin", 1700000000, "ab543f0f816e034742cb35769845c8ee9ba08773390696267fd5856169c6e3b3"},
        {RelayRole::phone, "checkin", 1700000000, "ba089917a288ee4bc1d553cc5d0cb547fc722ee4016d761311ed90a10607f3d0"},
        {RelayRole::mac, "", 0, "f88f6bfefab742604c841cca904628ac2010ae4837ca30f47dc19e6729166319"},
        {RelayRole::mac, "checkin", -5, "d3caf69c04272cc6789ad91a3d937c877e4f5db49ed5278e4252802e64bf85f0"},
        {RelayRole::phone, "connect", 1234567890, "0995f6362c916bed4990d2aa4d98ae4906a48356ffd46c25a260e0d645e74986"},
        {RelayRole::mac, "checkin", INT64_MIN, "5fc4a815cf49febee295fcee7a61878878b9228a393dde41fc3579ff1873c0d3"},
        {RelayRole::mac, "checkin", INT64_MAX, "7801dd8a3067d22691bc6e66ccab3ac6829f00e24f543b3a8645764c4f3196b5"},
        {RelayRole::phone, "pr\xC3\xA9sence", 7, "cceca9eb175cd04b6c8627eff3dd5c9e36df3740c206e5dd92acc91fbae227b7"},
    };
    for (const auto& s : signatures) EXPECT_EQ(keys.sign(s.role, s.op, s.ts), s.signature) << s.op << " " << s.ts;
}

TEST(RelayKeys, AreStableAndFollowEveryByteOfTheSecret) {
    const auto secret = counting(32);
    auto other = secret;
    // Flips the lowest bit of the last byte, 218 to 219. A derivation that stopped short of the
    // end of the secret would give equal keys here.
    other[31] ^= 1;
    EXPECT_EQ(RelayKeys(secret), RelayKeys(secret));
    // Two separately built objects must agree, so a signature may depend on nothing but the secret
    // and the arguments: no random part and no state kept between calls.
    EXPECT_EQ(RelayKeys(secret).sign(RelayRole::mac, "checkin", 5), RelayKeys(secret).sign(RelayRole::mac, "checkin", 5));
    EXPECT_NE(RelayKeys(secret).rid(), RelayKeys(other).rid());
    EXPECT_NE(RelayKeys(secret).registrationHex(), RelayKeys(other).registrationHex());
}

// The role is part of the signed text, so a signature made as one role does not match the same
// request under the other. The second check changes only the time, from 1 to 2.
TEST(RelayKeys, RolesSignDifferently) {
    const RelayKeys keys(counting(32));
    EXPECT_NE(keys.sign(RelayRole::mac, "presence", 1700000000), keys.sign(RelayRole::phone, "presence", 1700000000));
    EXPECT_NE(keys.sign(RelayRole::mac, "checkin", 1), keys.sign(RelayRole::mac, "checkin", 2));
}

TEST(RelayKeys, HexIsTwoLowercaseDigitsPerByte) {
    EXPECT_EQ(RelayKeys::hex(Bytes{}), "");
    // 0x00 and 0x0f keep their leading zeros; without them the text would be shorter and could no
    // longer be split back into bytes.
    EXPECT_EQ(RelayKeys::hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(RelayRole, ParsesExactlyTheTwoRawValues) {
    EXPECT_EQ(relayRole("mac"), RelayRole::mac);
    EXPECT_EQ(relayRole("phone"), RelayRole::phone);
    // The match is exact: another case, a trailing blank or an empty text gives nullopt, not a
    // default role.
    for (const char* other : {"Mac", "MAC", "Phone", "", "mac ", "ipad"}) EXPECT_EQ(relayRole(other), std::nullopt) << other;
    EXPECT_EQ(rawValue(RelayRole::mac), "mac");
    EXPECT_EQ(rawValue(RelayRole::phone), "phone");
}
