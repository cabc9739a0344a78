// Second-reader checks of the pairing code draw, code normalisation and the pairing error texts.

#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingError.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace veltrik;

namespace {

// Hands out the given draws in order and counts how many were taken.
struct Draws {
    std::vector<std::uint64_t> values;
    std::size_t taken = 0;
    // at() throws once the list is used up, so a makeCode that redraws more often than a case
    // allows ends the test instead of reading past the vector.
    std::uint64_t operator()() { return values.at(taken++); }
};

} // namespace

TEST(PairingCodeConformance, DrawRule) {
    // The threshold is (2^64 - 1,000,000) mod 1,000,000 = 551,616: a product whose low 64 bits fall
    // below it is drawn again; the code is the high 64 bits.
    struct Case {
        const char* name;
        std::vector<std::uint64_t> draws;
        const char* code;
        // Draws used up, so an extra or a skipped redraw shows here. Two rows sit on either side
        // of the threshold: 288211929407638035 times 1,000,000 leaves a low half of exactly
        // 551,616 and is kept, while 211731728478038234 leaves 551,552, the next value down since
        // low halves are multiples of 64, and is redrawn. The draw 774763251095802 gives high half
        // 42 and low half 832,128, hence 000042 once padded to six places.
        std::size_t taken;
    } cases[] = {
        {"leading zeros", {774763251095802ull}, "000042", 1},
        {"largest draw", {~0ull}, "999999", 1},
        {"zero is redrawn", {0, ~0ull}, "999999", 2},
        {"half is redrawn", {1ull << 63, 774763251095802ull}, "000042", 2},
        {"low half at the threshold is kept", {288211929407638035ull}, "015624", 1},
        {"low half below the threshold is redrawn", {211731728478038234ull, 774763251095802ull}, "000042", 2},
        {"six zeros", {1}, "000000", 1},
    };
    for (const auto& c : cases) {
        Draws draws{c.draws};
        // std::ref keeps the count in this object; a copy taken inside makeCode would leave taken
        // at 0 here.
        EXPECT_EQ(HelperPairing::makeCode(std::ref(draws)), c.code) << c.name;
        EXPECT_EQ(draws.taken, c.taken) << c.name;
    }
}

TEST(PairingCodeConformance, RealDrawsAreSixDigits) {
    for (int i = 0; i < 2000; ++i) {
        const std::string code = HelperPairing::makeCode();
        ASSERT_EQ(code.size(), 6u) << code;
        for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
        // A drawn code is already in normal form, so normalising it must neither change nor reject
        // it.
        ASSERT_EQ(HelperPairing::normalizeCode(code), code);
    }
}

TEST(PairingCodeConformance, Normalize) {
    struct Case {
        const char* typed;
        // nullopt marks input that is turned down. Spaces and hyphens are dropped wherever they
        // stand, doubled or at the ends too; what remains must be exactly six ASCII digits. So
        // "123456 7" fails with seven digits, and a tab or newline fails as a foreign character.
        std::optional<std::string> code;
    } cases[] = {
        {"123456", "123456"},
        {"123 456", "123456"},
        {"123-456", "123456"},
        {"  1-2 3--45 6  ", "123456"},
        {"12 34 56", "123456"},
        {"000000", "000000"},
        {"- -000042- -", "000042"},
        {"12345", std::nullopt},
        {"1234567", std::nullopt},
        {"123a456", std::nullopt},
        {"12345a", std::nullopt},
        {"123_456", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"123456\n", std::nullopt},
        {"123\t456", std::nullopt},
        {"123.456", std::nullopt},
        {"+123456", std::nullopt},
        {"123\u2013456", std::nullopt},   // an en dash is no hyphen-minus
        {"123\u00A0456", std::nullopt},   // nor is a no-break space a space
        {"\uFF11" "23456", std::nullopt}, // full-width digit
        {"\u0663" "23456", std::nullopt}, // Arabic-Indic digit
        {"123456 7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperPairing::normalizeCode(c.typed), c.code) << '"' << c.typed << '"';
}

TEST(PairingCodeConformance, ErrorTexts) {
    struct Case {
        HelperPairingError error;
        const char* text;
    } cases[] = {
        {HelperPairingError::refused("Pairing is closed"), "The Mac refused pairing: Pairing is closed"},
        {HelperPairingError::refused(""), "The Mac refused pairing: "},
        {HelperPairingError::connection("Connection refused"), "Could not reach the Mac: Connection refused"},
        {HelperPairingError::wrongCode(),
         "Wrong pairing code, or pairing is not open on the Mac. Open the Quorvantel Helper menu, click Pair an "
         "iPhone or iPad\u2026, and enter the code shown."},
        {HelperPairingError::badKey(), "Pairing answer was not valid."},
        {HelperPairingError::timeout(), "The Mac did not answer. Is Veltrik Helper running and pairing open?"},
    };
    for (const auto& c : cases) {
        // The whole text is compared: the reason is carried word for word, and an empty one still
        // leaves the prefix with its trailing space.
        EXPECT_EQ(c.error.description(), c.text);
        // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(c.error.what(), c.text);
    }
    EXPECT_EQ(HelperPairingError::refused("a"), HelperPairingError::refused("a"));
    EXPECT_NE(HelperPairingError::refused("a"), HelperPairingError::refused("b"));
    // Equality covers the kind as well as the text, so the same "a" under two kinds differs.
    EXPECT_NE(HelperPairingError::refused("a"), HelperPairingError::connection("a"));
    EXPECT_EQ(HelperPairingError::wrongCode(), HelperPairingError::wrongCode());
    EXPECT_NE(HelperPairingError::badKey(), HelperPairingError::timeout());
}
