// The encoder's contract as its callers see it: key-frame rules, the output record's layout, the
// pending count and the parameter sets it keeps, and what creation failure says.
#include "core/video/HelperVideoEncoder.hpp"

#include "core/wire/HelperWireError.hpp"
#include "core/video/tests/VideoTestSupport.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

int nalType(HelperVideoCodec codec, const Bytes& unit) {
    return codec == HelperVideoCodec::hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f;
}

// The units of a 4-byte big-endian length-prefixed buffer, read by hand; empty on bad framing.
std::vector<Bytes> lengthPrefixed(const Bytes& data) {
    std::vector<Bytes> units;
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (pos + 4 > data.size()) return {};
        const std::size_t len = std::size_t(data[pos]) << 24 | std::size_t(data[pos + 1]) << 16 |
                                std::size_t(data[pos + 2]) << 8 | data[pos + 3];
        if (len == 0 || pos + 4 + len > data.size()) return {};
        units.emplace_back(data.begin() + std::ptrdiff_t(pos + 4), data.begin() + std::ptrdiff_t(pos + 4 + len));
        pos += 4 + len;
    }
    return units;
}

bool isParameterSetType(HelperVideoCodec codec, int type) {
    return codec == HelperVideoCodec::hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}
bool isIdrSlice(HelperVideoCodec codec, int type) {
    return codec == HelperVideoCodec::hevc ? type == 19 || type == 20 : type == 5;
}
bool isSlice(HelperVideoCodec codec, int type) { return codec == HelperVideoCodec::hevc ? type <= 21 : type >= 1 && type <= 5; }

const char* name(HelperVideoCodec c) { return c == HelperVideoCodec::hevc ? "hevc" : "h264"; }

} // namespace

// Key frames come from the first picture and from requests; requests before one picture merge.
TEST(EncoderConformance, KeyFrameRequests) {
    struct Case { const char* script; const char* keys; };
    // E: encode a picture, R: request a key frame. K: key frame out, N: not.
    const Case cases[] = {
        {"EEE", "KNN"},       {"REE", "KN"},       {"ERREE", "KKN"},
        {"EERE", "KNK"},     {"ERERERE", "KKKK"}, {"ERRRREEE", "KKNN"},
    };
    for (auto codec : allHelperVideoCodecs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name(codec)) + " " + c.script);
            HelperVideoEncoder encoder(codec, 160, 120, 500'000, 30);
            OutputSink sink;
            encoder.setOnFrame(sink.handler());
            int frame = 0;
            for (const char* p = c.script; *p; ++p) {
                if (*p == 'R') encoder.requestKeyframe();
                if (*p == 'E') {
                    encoder.encode(movingPicture(160, 120, frame), 50.0 + frame / 30.0);
                    ++frame;
                    encoder.flush();
                }
            }
            std::string keys;
            for (const auto& o : sink.outputs()) keys += o.isKeyframe ? 'K' : 'N';
            EXPECT_EQ(keys, c.keys);
        }
    }
}

// Every output: key frames carry the stream's parameter sets (bare units, in order) and an IDR
// picture; other frames carry none; the data is length-prefixed units without parameter sets; the
// capture time is the one given; the encoder keeps the latest key frame's sets.
TEST(EncoderConformance, OutputRecordLayout) {
    struct Case { HelperVideoCodec codec; std::vector<int> setTypes; };
    for (const Case& c : {Case{HelperVideoCodec::h264, {7, 8}}, Case{HelperVideoCodec::hevc, {32, 33, 34}}}) {
        SCOPED_TRACE(name(c.codec));
        HelperVideoEncoder encoder(c.codec, 320, 240, 1'000'000, 30);
        EXPECT_TRUE(encoder.parameterSets().empty());
        EXPECT_EQ(encoder.lastEncodeDuration(), 0);
        EXPECT_EQ(encoder.pending(), 0);
        OutputSink sink;
        encoder.setOnFrame(sink.handler());
        const double times[] = {1000.0, 1000.033, 1000.066, 1000.1, 1000.133, 1000.166};
        std::vector<std::vector<Bytes>> keptAfter;
        for (int i = 0; i < 6; ++i) {
            if (i == 3) encoder.requestKeyframe();
            encoder.encode(movingPicture(320, 240, i), times[i]);
            encoder.flush();
            keptAfter.push_back(encoder.parameterSets());
        }
        const auto outputs = sink.outputs();
        ASSERT_EQ(outputs.size(), 6u);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& o = outputs[i];
            EXPECT_EQ(o.captureTime, times[i]);
            EXPECT_GE(o.encodeDuration, 0);
            const bool key = i == 0 || i == 3;
            EXPECT_EQ(o.isKeyframe, key);
            if (key) {
                std::vector<int> types;
                for (const auto& set : o.parameterSets) {
                    ASSERT_GE(set.size(), 2u);
                    EXPECT_NE(set[0], 0) << "a start code or zero byte in front of the unit";
                    types.push_back(nalType(c.codec, set));
                }
                EXPECT_EQ(types, c.setTypes);
            } else {
                EXPECT_TRUE(o.parameterSets.empty());
            }
            // The sets kept are those of the latest key frame, also after frames without any.
            EXPECT_EQ(keptAfter[i], outputs[key ? i : (i < 3 ? 0 : 3)].parameterSets);
            const auto units = lengthPrefixed(o.data);
            ASSERT_FALSE(units.empty()) << "bad framing";
            bool idr = false, slice = false;
            for (const auto& u : units) {
                const int t = nalType(c.codec, u);
                EXPECT_FALSE(isParameterSetType(c.codec, t)) << "a parameter set in the data";
                EXPECT_EQ(u[0] & 0x80, 0);
                idr |= isIdrSlice(c.codec, t);
                slice |= isSlice(c.codec, t);
            }
            EXPECT_TRUE(slice);
            EXPECT_EQ(idr, key);
        }
        EXPECT_EQ(encoder.lastEncodeDuration(), outputs.back().encodeDuration);
        EXPECT_EQ(encoder.pending(), 0);
    }
}

// The key-frame cap of fps x 4 pictures, with pictures close enough in time that the 4 s cap
// does not come first.
TEST(EncoderConformance, KeyFrameAtLeastEveryFourTimesFpsPictures) {
    struct Case { HelperVideoCodec codec; int fps; int cap; };
    const Case cases[] = {
        {HelperVideoCodec::h264, 30, 120}, {HelperVideoCodec::h264, 60, 240},
        {HelperVideoCodec::hevc, 30, 120}, {HelperVideoCodec::hevc, 60, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.codec)) + " fps " + std::to_string(c.fps));
        HelperVideoEncoder encoder(c.codec, 160, 120, 500'000, c.fps);
        // Half the frame interval apart: the cap in pictures is at 2 s.
        const auto outputs = encodeMoving(encoder, c.cap + 1, 0.5 / c.fps);
        ASSERT_EQ(outputs.size(), std::size_t(c.cap + 1));
        int next = 0;
        for (int i = 1; i <= c.cap; ++i)
            if (outputs[std::size_t(i)].isKeyframe) {
                next = i;
                break;
            }
        EXPECT_GT(next, 0) << "no key frame within " << c.cap << " pictures";
        EXPECT_GT(next, c.cap / 2) << "key frames far more often than asked";
    }
}

TEST(EncoderConformance, NothingAfterInvalidate) {
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(name(codec));
        HelperVideoEncoder encoder(codec, 160, 120, 500'000, 30);
        OutputSink sink;
        encoder.setOnFrame(sink.handler());
        encoder.encode(movingPicture(160, 120, 0), 1.0);
        encoder.flush();
        ASSERT_EQ(sink.outputs().size(), 1u);
        encoder.invalidate();
        encoder.requestKeyframe();
        encoder.setBitrate(2'000'000);
        encoder.encode(movingPicture(160, 120, 1), 2.0);
        EXPECT_EQ(encoder.pending(), 0);
        encoder.flush();
        encoder.invalidate();
        EXPECT_EQ(sink.outputs().size(), 1u);
        EXPECT_EQ(encoder.pending(), 0);
    }
}

// Creation failure is an invalid wire error naming the compression session call and its status.
TEST(EncoderConformance, CreationFailureText) {
    struct Case { HelperVideoCodec codec; int width, height; };
    for (const Case c : {Case{HelperVideoCodec::h264, 0, 0}, Case{HelperVideoCodec::hevc, -2, 240}}) {
        SCOPED_TRACE(name(c.codec));
        try {
            HelperVideoEncoder encoder(c.codec, c.width, c.height, 1'000'000, 30);
            ADD_FAILURE() << "created";
        } catch (const HelperWireError& e) {
            const auto* invalid = std::get_if<HelperWireError::Invalid>(&e.value());
            ASSERT_TRUE(invalid) << e.what();
            const std::string prefix = "VTCompressionSessionCreate ";
            ASSERT_EQ(invalid->reason.rfind(prefix, 0), 0u) << invalid->reason;
            // The status as a signed decimal, nothing after it.
            const std::string status = invalid->reason.substr(prefix.size());
            ASSERT_FALSE(status.empty());
            std::size_t used = 0;
            const long value = std::stol(status, &used);
            EXPECT_EQ(used, status.size()) << invalid->reason;
            EXPECT_NE(value, 0);
        }
    }
}
