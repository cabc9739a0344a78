/*
 * Checks how NalUnits cuts encoded video into units, in both the start-code form and the
 * length-prefixed form, and how it reads the type from a unit's first byte. Each test walks a
 * table of byte strings with hand-written results, and the length-prefixed test also feeds the
 * output of the append call back into the split call.
 */
#include "core/video/NalUnits.hpp"

#include <gtest/gtest.h>

using namespace veltrik;

namespace {

// Copies each piece into its own Bytes, so that gtest can compare the whole list with the expected
// one by value.
std::vector<Bytes> units(const Bytes& stream) {
    std::vector<Bytes> out;
    for (auto u : NalUnits::splitAnnexB(stream)) out.emplace_back(u.begin(), u.end());
    return out;
}

} // namespace

TEST(NalUnits, SplitsAnnexBStreams) {
    struct Case { const char* name; Bytes stream; std::vector<Bytes> expected; };
    const Case cases[] = {
        {"four-byte start codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
        {"three-byte start codes", {0, 0, 1, 0x65, 9, 0, 0, 1, 0x41}, {{0x65, 9}, {0x41}}},
        {"leading garbage and trailing zeros", {7, 7, 0, 0, 1, 0x06, 5, 0, 0}, {{0x06, 5}}},
        {"escaped zeros stay inside a unit", {0, 0, 1, 0x41, 0, 0, 3, 1, 0, 0, 3, 0}, {{0x41, 0, 0, 3, 1, 0, 0, 3}}},
        {"empty units are skipped", {0, 0, 1, 0, 0, 1, 0x41, 2}, {{0x41, 2}}},
        {"no start code", {1, 2, 3, 4}, {}},
        {"empty", {}, {}},
    };
    // Zeros at the end of a unit are dropped, but the escape byte 3 stays in: the split only cuts
    // and does not unescape.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(units(c.stream), c.expected);
    }
}

TEST(NalUnits, LengthPrefixesRoundTripAndRejectBadLengths) {
    Bytes buffer;
    // 300 bytes do not fit in one length byte (300 is 0x012C), so the round trip also covers the
    // higher bytes of the prefix.
    const Bytes a = {0x65, 1, 2, 3}, b(300, 0x41);
    NalUnits::appendLengthPrefixed(buffer, a);
    NalUnits::appendLengthPrefixed(buffer, b);
    ASSERT_EQ(buffer.size(), 4 + a.size() + 4 + b.size());
    EXPECT_EQ((Bytes{buffer.begin(), buffer.begin() + 4}), (Bytes{0, 0, 0, 4}));
    auto split = NalUnits::splitLengthPrefixed(buffer);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->size(), 2u);
    EXPECT_EQ(Bytes((*split)[1].begin(), (*split)[1].end()), b);

    struct Case { const char* name; Bytes buffer; };
    const Case bad[] = {
        {"length past the end", {0, 0, 0, 5, 1, 2, 3, 4}},
        {"short prefix", {0, 0, 0, 1, 9, 0, 0}},
        {"zero length", {0, 0, 0, 0}},
        {"huge length", {0xff, 0xff, 0xff, 0xff, 1}},
    };
    // One bad length refuses the whole buffer. In the short prefix case the first unit {9} is
    // complete, yet the two bytes left over cannot hold another prefix. For the huge length,
    // adding 4 in 32 bits would wrap round to 3 and look as if it fits.
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(NalUnits::splitLengthPrefixed(c.buffer));
    }
    EXPECT_TRUE(NalUnits::splitLengthPrefixed(Bytes{}));
}

TEST(NalUnits, TellsParameterSetsByCodec) {
    struct Case { HelperVideoCodec codec; std::uint8_t header; int type; bool parameterSet; };
    const Case cases[] = {
        {HelperVideoCodec::h264, 0x67, 7, true},  {HelperVideoCodec::h264, 0x68, 8, true},
        {HelperVideoCodec::h264, 0x65, 5, false}, {HelperVideoCodec::h264, 0x06, 6, false},
        {HelperVideoCodec::hevc, 0x40, 32, true}, {HelperVideoCodec::hevc, 0x42, 33, true},
        {HelperVideoCodec::hevc, 0x44, 34, true}, {HelperVideoCodec::hevc, 0x26, 19, false},
        {HelperVideoCodec::hevc, 0x4e, 39, false},
    };
    // H.264 keeps the type in the low five bits (0x67 & 0x1f = 7), HEVC in the six bits above the
    // lowest (0x40 >> 1 = 32).
    for (const auto& c : cases) {
        const Bytes unit = {c.header, 1};
        EXPECT_EQ(NalUnits::unitType(c.codec, unit), c.type) << int(c.header);
        EXPECT_EQ(NalUnits::isParameterSet(c.codec, unit), c.parameterSet) << int(c.header);
    }
}
