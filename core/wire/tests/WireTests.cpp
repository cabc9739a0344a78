/*
 * Pins down the byte format and the failures of the wire layer. A table of byte strings drives the
 * UTF-8 check, then one writer fills a buffer that is compared with bytes laid out by hand and
 * read back by one reader. Comparing with fixed bytes as well as reading back matters, since a
 * writer and a reader that changed together would still agree with each other. The remaining tests
 * cut input short and compare the resulting errors by case, payload and text.
 */
#include "core/wire/HelperWireError.hpp"
#include "core/base/Utf8.hpp"
#include "core/wire/WireReader.hpp"
#include "core/wire/WireWriter.hpp"
#include "core/wire/tests/WireTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace veltrik;
using veltrik::test::hex;
using veltrik::test::Raw;
using veltrik::test::wireErrorOf;

TEST(Utf8, WellFormedOnly) {
    struct Row {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // Each rejected row breaks one rule of UTF-8. The overlong rows spell a value in more bytes
    // than it needs: C0 80 would give 0, which fits in one byte. The NUL row passes its length,
    // because a string built from the literal alone would stop after "a".
    const Row rows[] = {
        {"empty", "", true},
        {"ASCII", "hello world, long enough for the fast path", true},
        {"NUL inside", std::string("a\0b", 3), true},
        {"two-byte", "\xC3\xA9", true},
        {"three-byte", "\xE2\x80\x9C", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"largest scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"noncharacter U+FFFF", "\xEF\xBF\xBF", true},
        {"bad continuation C3 28", "\xC3\x28", false},
        {"lone continuation", "\x80", false},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong slash", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"surrogate D800", "\xED\xA0\x80", false},
        {"surrogate DFFF", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", false},
        {"FE", "\xFE", false},
        {"FF", "\xFF", false},
        {"cut three-byte at the end", "abc\xE2\x82", false},
        {"cut four-byte at the end", "\xF0\x9F\x98", false},
        {"bad byte after a long ASCII run", "0123456789abcdefghij\xC3", false},
        {"valid after a long ASCII run", "0123456789abcdefghij\xC3\xA9xyz", true},
    };
    for (const auto& row : rows) EXPECT_EQ(isValidUtf8(row.bytes), row.valid) << row.name;
}

TEST(WirePrimitives, BigEndianAndTwosComplement) {
    Bytes out;
    WireWriter w(out);
    w.u8(0xAB);
    w.u16(0x1234);
    w.u32(0xDEADBEEF);
    w.i32(-2);
    w.u64(0x0102030405060708ull);
    w.f32(1.0f);
    w.f64(-2.0);
    w.boolean(true);
    w.boolean(false);
    w.rect({{1, 2}, {3, 4}});
    w.optionalRect(std::nullopt);
    w.optionalRect(Rect{{0, 0}, {1, 1}});
    w.text("");
    w.bytes(Bytes{9});
    // Integers go out high byte first, so -2 as an i32 is FF FF FF FE, and 1.0f is 3F 80 00 00. An
    // optional takes one presence byte, 0 with nothing after it or 1 ahead of the rect. Text and
    // bytes carry a 32-bit length, so the empty text is four zero bytes.
    const Bytes expected = Raw().u8(0xAB).u8(0x12).u8(0x34).u8(0xDE).u8(0xAD).u8(0xBE).u8(0xEF).u8(0xFF).u8(0xFF).u8(0xFF)
                               .u8(0xFE).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(7).u8(8).u8(0x3F).u8(0x80).u8(0).u8(0)
                               .u8(0xC0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(1).u8(0).rect(1, 2, 3, 4).u8(0)
                               .u8(1).rect(0, 0, 1, 1).u32(0).u32(1).u8(9);
    EXPECT_EQ(hex(out, 512), hex(expected, 512));

    // Nothing in the buffer names the fields, so the reads must follow the order and the types of
    // the writes.
    WireReader r(out);
    EXPECT_EQ(r.u8(), 0xAB);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0xDEADBEEF);
    EXPECT_EQ(r.i32(), -2);
    EXPECT_EQ(r.u64(), 0x0102030405060708ull);
    EXPECT_EQ(r.f32(), 1.0f);
    EXPECT_EQ(r.f64(), -2.0);
    EXPECT_TRUE(r.boolean());
    EXPECT_FALSE(r.boolean());
    EXPECT_EQ(r.rect(), (Rect{{1, 2}, {3, 4}}));
    EXPECT_EQ(r.optionalRect(), std::nullopt);
    EXPECT_EQ(r.optionalRect(), (Rect{{0, 0}, {1, 1}}));
    EXPECT_EQ(r.text(), "");
    EXPECT_EQ(r.bytes(), Bytes{9});
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(r.offset(), std::int64_t(out.size()));
    EXPECT_EQ(wireErrorOf([&] { r.u8(); }), HelperWireError::truncated());
}

TEST(WirePrimitives, EveryReadPastTheEndIsTruncated) {
    const Bytes three = {1, 2, 3};
    using Read = void (*)(WireReader&);
    // Three bytes are one short of the smallest of these reads. Text and bytes already fail in
    // their four-byte length.
    const Read reads[] = {
        [](WireReader& r) { r.u32(); },  [](WireReader& r) { r.i32(); },    [](WireReader& r) { r.u64(); },
        [](WireReader& r) { r.f32(); },  [](WireReader& r) { r.f64(); },    [](WireReader& r) { r.rect(); },
        [](WireReader& r) { r.text(); }, [](WireReader& r) { r.bytes(); },
    };
    for (auto read : reads) {
        // A new reader for each case, so that no read starts where a failed one stopped.
        WireReader r(three);
        EXPECT_EQ(wireErrorOf([&] { read(r); }), HelperWireError::truncated());
    }
    // The presence byte promises a rect, but only eight bytes follow.
    const Bytes presentButCut = Raw().u8(1).f64(0);
    WireReader r(presentButCut);
    EXPECT_EQ(wireErrorOf([&] { r.optionalRect(); }), HelperWireError::truncated());
}

TEST(WireError, EqualityAndText) {
    using W = HelperWireError;
    // The second reason is put together at run time, so equality has to come from the characters
    // and not from a shared literal.
    EXPECT_EQ(W::invalid("codec"), W::invalid(std::string("co") + "dec"));
    EXPECT_NE(W::invalid("codec"), W::invalid("button"));
    EXPECT_NE(W::tooLarge(5), W::tooLarge(6));
    EXPECT_NE(W::unknownType(5), W::unknownType(6));
    // An empty reason does not make two different cases equal.
    EXPECT_NE(W::truncated(), W::invalid(""));
    EXPECT_EQ(W::truncated(), W::truncated());
    EXPECT_STREQ(W::unknownType(18).what(), "unknownType(18)");
    EXPECT_STREQ(W::tooLarge(67'108'865).what(), "tooLarge(67108865)");
    EXPECT_STREQ(W::invalid("empty frame").what(), "invalid(\"empty frame\")");
    EXPECT_STREQ(W::truncated().what(), "truncated");
    EXPECT_EQ(std::get<W::Invalid>(W::invalid("port").value()).reason, "port");
    EXPECT_STREQ(W::invalid("input type 9").what(), "invalid(\"input type 9\")");
    // Payloads compare as values: the same case with the same payload.
    EXPECT_EQ(W::tooLarge(67108865), W::tooLarge(67108865));
    EXPECT_NE(W::tooLarge(67108865), W::tooLarge(67108864));
    EXPECT_NE(W::invalid("codec"), W::invalid("codec "));
    EXPECT_NE(W::truncated(), W::invalid("truncated"));
}
