/*
 * Pins how the frame decoder turns a byte stream into messages: a frame is a big-endian 32-bit
 * length and then that many body bytes, the first of them the type. The tests append chunks, call
 * next, and compare both the messages and the bytes still buffered. They fix that a bad length is
 * judged before the body and stays in the buffer, while a whole frame whose body fails to decode
 * is removed. Streams come from hand-written bytes or from HelperProtocol::frame.
 */
#include "core/model/HelperProtocol.hpp"
#include "core/wire/HelperFrameDecoder.hpp"
#include "core/wire/tests/WireTestSupport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace veltrik;
using veltrik::test::cat;
using veltrik::test::hex;
using veltrik::test::hx;
using veltrik::test::Raw;
using veltrik::test::wireErrorOf;
using M = HelperMessage;

namespace {

// Takes ints so that literals need no casts; each keeps its low 8 bits.
Bytes bytesOf(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(std::uint8_t(v));
    return b;
}

// Copies the undecoded bytes out so that they can be compared by value; taken after next, it shows
// what the call consumed.
Bytes pending(const HelperFrameDecoder& d) { return Bytes(d.buffer().begin(), d.buffer().end()); }

// Calls next until it gives nothing, which means that the buffer is empty or holds an incomplete
// frame. A wire error passes through, and the messages gathered so far are lost with it.
std::vector<M> drain(HelperFrameDecoder& d) {
    std::vector<M> out;
    while (auto m = d.next()) out.push_back(std::move(*m));
    return out;
}

// The order matters: tests pick entries 0, 2 and 3 by index, and the short stream starts at entry
// 3 to leave out the large video frame.
std::vector<M> sampleStream() {
    HelperVideoFrame f{true, HelperVideoCodec::hevc, 3, 1.5, 1.75, 64, 32, {Bytes(20, 0x40), Bytes(9, 0x42)}, Bytes(700, 0x26)};
    return {M{M::ClientHello{{6, "iPad", {HelperVideoCodec::hevc}, 2560, 1600}}},
            M{M::RequestKeyframe{}},
            M{M::Video{f}},
            M{M::Ping{1, 0.25}},
            M{M::Input{{HelperInputEvent::Text{"h\u00E9llo"}}}},
            M{M::Bye{""}},
            M{M::CursorImage{{1, 1, 0, 0, 2, Bytes(4, 0xFF)}}},
            M{M::RequestKeyframe{}}};
}

Bytes framedStream(const std::vector<M>& messages) {
    Bytes stream;
    for (const auto& m : messages) {
        const Bytes f = HelperProtocol::frame(m);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    return stream;
}

} // namespace

TEST(FrameDecoder, FrameOfRequestKeyframe) {
    // The length counts the type byte but not itself: 1 for a lone type, and 6 for a type, the
    // four length bytes of the text and one character.
    EXPECT_EQ(hex(HelperProtocol::frame(M{M::RequestKeyframe{}})), "00 00 00 01 07");
    EXPECT_EQ(hex(HelperProtocol::frame(M{M::Bye{"x"}})), "00 00 00 06 0c 00 00 00 01 78");    EXPECT_EQ(HelperProtocol::maxFrameLength, 67108864);
}

TEST(FrameDecoder, TheLengthIsJudgedOnceItsFourBytesAreIn) {
    struct Row {
        const char* name;
        Bytes stream;
        std::optional<HelperWireError> error; // raised once the 4 length bytes are in, before any body byte
    };
    const Row rows[] = {
        {"empty frame", hx("00000000"), HelperWireError::invalid("empty frame")},
        {"64 MiB + 1", hx("04000001"), HelperWireError::tooLarge(67108865)},
        {"ffffffff", hx("ffffffff"), HelperWireError::tooLarge(4294967295LL)},
        {"80000000", hx("80000000"), HelperWireError::tooLarge(2147483648LL)},
        {"exactly 64 MiB waits", hx("04000000"), std::nullopt},
        {"one byte waits", hx("00000001"), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HelperFrameDecoder d;
        // Fewer than 4 bytes never fail, whatever they are.
        for (std::size_t i = 0; i < 3; ++i) {
            d.append(&row.stream[i], 1);
            EXPECT_EQ(d.next(), std::nullopt);
            EXPECT_EQ(d.buffer().size(), i + 1);
        }
        d.append(&row.stream[3], 1);
        // The second round shows that the failed or waiting call changed nothing, so it gives the
        // same answer again.
        for (int repeat = 0; repeat < 2; ++repeat) {
            std::optional<M> m;
            EXPECT_EQ(wireErrorOf([&] { m = d.next(); }), row.error);
            EXPECT_EQ(m, std::nullopt);
            EXPECT_EQ(pending(d), row.stream) << "the buffer stays as it was";
        }
    }
}

TEST(FrameDecoder, EachMessageComesOutWithItsLastByte) {
    const Bytes stream = cat({hx("00000001 07"), hx("0000000d 09 00000001 3ff8000000000000"), hx("00000002 2002"), hx("00000005 0c 00000000")});
    // Stream offsets just past each frame, length field included: 4 + 1 = 5, then + 17 = 22, + 6 =
    // 28 and + 9 = 37.
    const std::size_t ends[] = {5, 22, 28, 37};
    const M expected[] = {M{M::RequestKeyframe{}}, M{M::Ping{1, 1.5}}, M{M::SetBigUI{2}}, M{M::Bye{""}}};
    HelperFrameDecoder d;
    std::size_t e = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        d.append(&stream[i], 1);
        auto m = d.next();
        // The test of e comes first so that ends is not read past its last entry once all four
        // messages are out.
        if (e < 4 && i + 1 == ends[e]) {
            EXPECT_EQ(m, expected[e]) << "after byte " << i;
            ++e;
            EXPECT_TRUE(d.buffer().empty());
        } else {
            EXPECT_EQ(m, std::nullopt) << "after byte " << i;
        }
    }
    EXPECT_EQ(e, 4u);
}

TEST(FrameDecoder, ShortBuffersYieldNothingAndStayAsTheyAre) {
    // The last start has a complete length of 9 but just two body bytes.
    for (const Bytes& start : {Bytes{}, bytesOf({0}), bytesOf({0, 0}), bytesOf({0, 0, 0}), bytesOf({0, 0, 0, 9, 1, 2})}) {
        HelperFrameDecoder d;
        d.append(start);
        EXPECT_EQ(d.next(), std::nullopt) << hex(start);
        EXPECT_EQ(pending(d), start);
    }
}

TEST(FrameDecoder, BadLengthsFailAtOnceAndLeaveTheBuffer) {
    struct Row {
        Bytes bytes;
        HelperWireError error;
    };
    const Row rows[] = {
        {bytesOf({0, 0, 0, 0}), HelperWireError::invalid("empty frame")},
        {bytesOf({0, 0, 0, 0, 7}), HelperWireError::invalid("empty frame")},
        {bytesOf({4, 0, 0, 1}), HelperWireError::tooLarge(67'108'865)},
        {bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 1, 2}), HelperWireError::tooLarge(4'294'967'295)},
    };
    for (const auto& row : rows) {
        HelperFrameDecoder d;
        d.append(row.bytes);
        EXPECT_EQ(wireErrorOf([&] { d.next(); }), row.error) << hex(row.bytes);
        EXPECT_EQ(pending(d), row.bytes);
        // And again: nothing was consumed.
        EXPECT_EQ(wireErrorOf([&] { d.next(); }), row.error);
    }
    // Exactly 64 MiB is a valid length; it waits for its body.
    HelperFrameDecoder d;
    d.append(bytesOf({4, 0, 0, 0, 9}));
    EXPECT_EQ(d.next(), std::nullopt);
    EXPECT_EQ(pending(d), bytesOf({4, 0, 0, 0, 9}));
}

TEST(FrameDecoder, BadLengthAfterGoodFramesFailsWhenReached) {
    HelperFrameDecoder d;
    Bytes stream = HelperProtocol::frame(M{M::Ping{5, 1}});
    stream.insert(stream.end(), {0, 0, 0, 0});
    d.append(stream);
    EXPECT_EQ(d.next(), (M{M::Ping{5, 1}}));
    // The good frame has been handed out already; now the zero length is at the front of the
    // buffer.
    EXPECT_EQ(wireErrorOf([&] { d.next(); }), HelperWireError::invalid("empty frame"));
    EXPECT_EQ(pending(d), bytesOf({0, 0, 0, 0}));
}

TEST(FrameDecoder, BodyThatFailsToDecodeHasLeftTheBuffer) {
    HelperFrameDecoder d;
    // Length 1 and type 18, which no message uses. The frame is whole, so the decoder can drop it
    // and find the next one.
    Bytes stream = bytesOf({0, 0, 0, 1, 18});
    const Bytes after = HelperProtocol::frame(M{M::RequestKeyframe{}});
    stream.insert(stream.end(), after.begin(), after.end());
    d.append(stream);
    EXPECT_EQ(wireErrorOf([&] { d.next(); }), HelperWireError::unknownType(18));
    EXPECT_EQ(pending(d), after);    // The stream goes on after the bad frame.
    EXPECT_EQ(d.next(), (M{M::RequestKeyframe{}}));
    EXPECT_EQ(d.next(), std::nullopt);
}

TEST(FrameDecoder, PartialFramesWaitForTheirRest) {
    const auto messages = sampleStream();
    const Bytes first = HelperProtocol::frame(messages[0]);
    const Bytes second = HelperProtocol::frame(messages[2]);
    const Bytes third = HelperProtocol::frame(messages[3]);
    // Two complete frames and half of a third in one chunk.
    Bytes chunk = first;
    chunk.insert(chunk.end(), second.begin(), second.end());
    // Six of the ping's 17 bytes: the length, the type and one byte of the first field.
    chunk.insert(chunk.end(), third.begin(), third.begin() + 6);
    HelperFrameDecoder d;
    d.append(chunk);
    EXPECT_EQ(d.next(), messages[0]);
    EXPECT_EQ(d.next(), messages[2]);
    EXPECT_EQ(d.next(), std::nullopt);
    EXPECT_EQ(pending(d), Bytes(third.begin(), third.begin() + 6));
    d.append(std::span(third).subspan(6));
    EXPECT_EQ(d.next(), messages[3]);
    EXPECT_EQ(d.next(), std::nullopt);
    EXPECT_TRUE(d.buffer().empty());
}

TEST(FrameDecoder, StreamSplitAtEveryByteGivesTheSameMessages) {
    const auto messages = sampleStream();
    const Bytes stream = framedStream(messages);
    // Cuts at 0 and at the full size are included, so an empty append before or after the data is
    // covered too.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        HelperFrameDecoder d;
        d.append(std::span(stream).first(cut));
        auto got = drain(d);
        d.append(std::span(stream).subspan(cut));
        auto rest = drain(d);
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got, messages) << "cut at " << cut;
        ASSERT_TRUE(d.buffer().empty());
    }
    // One byte at a time.
    HelperFrameDecoder d;
    std::vector<M> got;
    for (std::uint8_t byte : stream) {
        d.append(&byte, 1);
        auto some = drain(d);
        got.insert(got.end(), some.begin(), some.end());
    }
    EXPECT_EQ(got, messages);
    // Three pieces: every pair of cuts over a short stream.
    const std::vector<M> shortOne(messages.begin() + 3, messages.end());
    // 17 + 16 + 9 + 25 + 5 = 72 bytes, which keeps the pairs of cuts at 73 * 74 / 2 = 2701; the
    // whole sample, with 700 bytes of video data, would make far more.
    const Bytes small = framedStream(shortOne);
    for (std::size_t a = 0; a <= small.size(); ++a)
        for (std::size_t b = a; b <= small.size(); ++b) {
            HelperFrameDecoder e;
            std::vector<M> all;
            // With a equal to b the middle piece is empty; the outer ones are empty at a = 0 and
            // at b = 72.
            for (auto piece : {std::span(small).subspan(0, a), std::span(small).subspan(a, b - a), std::span(small).subspan(b)}) {
                e.append(piece);
                auto some = drain(e);
                all.insert(all.end(), some.begin(), some.end());
            }
            ASSERT_EQ(all, shortOne) << a << " " << b;
        }
}

TEST(FrameDecoder, ManySmallFramesInOneChunk) {
    Bytes stream;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        const Bytes f = HelperProtocol::frame(M{M::Ping{i, double(i)}});
        stream.insert(stream.end(), f.begin(), f.end());
    }
    HelperFrameDecoder d;
    d.append(stream);
    std::uint32_t expected = 0;
    // Each ping carries its index, so a lost, repeated or swapped frame shows up at once.
    while (auto m = d.next()) {
        ASSERT_EQ(*m, (M{M::Ping{expected, double(expected)}}));
        ++expected;
    }
    EXPECT_EQ(expected, 20000u);
}
