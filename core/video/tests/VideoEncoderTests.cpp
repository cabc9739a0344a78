#include "core/video/HelperVideoEncoder.hpp"

#include "core/wire/HelperWireError.hpp"

#include "core/video/HelperVideoDecoder.hpp"
#include "core/video/Libav.hpp"
#include "core/video/NalUnits.hpp"
#include "core/video/tests/VideoTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

std::vector<int> unitTypes(HelperVideoCodec codec, const std::vector<Bytes>& sets) {
    std::vector<int> types;
    for (const auto& s : sets) types.push_back(NalUnits::unitType(codec, s));
    return types;
}

const char* nameOf(HelperVideoCodec codec) { return codec == HelperVideoCodec::hevc ? "hevc" : "h264"; }

int nalType(HelperVideoCodec codec, const Bytes& unit) { return NalUnits::unitType(codec, unit); }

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


} // namespace

TEST(VideoEncoder, FirstOutputIsKeyframeWithParameterSetsAndLengthsCoverTheData) {
    struct Case { HelperVideoCodec codec; std::vector<int> parameterSetTypes; };
    const Case cases[] = {{HelperVideoCodec::h264, {7, 8}}, {HelperVideoCodec::hevc, {32, 33, 34}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(nameOf(c.codec));
        HelperVideoEncoder encoder(c.codec, 320, 240, 2'000'000, 30);
        const auto outputs = encodeMoving(encoder, 4, 1.0 / 30);
        ASSERT_EQ(outputs.size(), 4u);
        EXPECT_TRUE(outputs[0].isKeyframe);
        EXPECT_EQ(unitTypes(c.codec, outputs[0].parameterSets), c.parameterSetTypes);
        EXPECT_EQ(encoder.parameterSets(), outputs[0].parameterSets);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& out = outputs[i];
            if (i > 0) {
                EXPECT_FALSE(out.isKeyframe);
                EXPECT_TRUE(out.parameterSets.empty());
            }
            EXPECT_DOUBLE_EQ(out.captureTime, 100.0 + double(i) / 30);
            EXPECT_GE(out.encodeDuration, 0);
            // Walk the prefixes by hand: together they cover the data exactly, and no unit is a
            // parameter set.
            std::size_t pos = 0;
            int units = 0;
            while (pos + 4 <= out.data.size()) {
                const std::size_t len = std::size_t(out.data[pos]) << 24 | std::size_t(out.data[pos + 1]) << 16 |
                                        std::size_t(out.data[pos + 2]) << 8 | out.data[pos + 3];
                ASSERT_GT(len, 0u);
                ASSERT_LE(pos + 4 + len, out.data.size());
                const std::span<const std::uint8_t> unit(out.data.data() + pos + 4, len);
                EXPECT_FALSE(NalUnits::isParameterSet(c.codec, unit));
                EXPECT_EQ(unit[0] & 0x80, 0); // a valid NAL header, not a start code
                pos += 4 + len;
                ++units;
            }
            EXPECT_EQ(pos, out.data.size());
            EXPECT_GE(units, 1);
        }
        EXPECT_EQ(encoder.pending(), 0);
        EXPECT_GT(encoder.lastEncodeDuration(), 0);
    }
}

TEST(VideoEncoder, TwoKeyframeRequestsInARowGiveOneKeyframe) {
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(nameOf(codec));
        HelperVideoEncoder encoder(codec, 320, 240, 2'000'000, 30);
        auto outputs = encodeMoving(encoder, 5, 1.0 / 30);
        encoder.requestKeyframe();
        encoder.requestKeyframe();
        const auto more = encodeMoving(encoder, 4, 1.0 / 30, 5);
        outputs.insert(outputs.end(), more.begin(), more.end());
        std::vector<bool> keys;
        for (const auto& o : outputs) keys.push_back(o.isKeyframe);
        EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, false, true, false, false, false}));
        ASSERT_EQ(outputs.size(), 9u);
        EXPECT_FALSE(outputs[5].parameterSets.empty());
        EXPECT_EQ(encoder.parameterSets(), outputs[5].parameterSets);
    }
}

// Pictures handed over faster than they are coded: each new one takes the place of those still
// waiting, the newest is always coded, nothing is left pending, and a key-frame request made for a
// replaced picture passes to the one that replaced it.
TEST(VideoEncoder, TheNewestPictureReplacesThoseWaiting) {
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(nameOf(codec));
        HelperVideoEncoder encoder(codec, 1280, 720, 4'000'000, 60);
        OutputSink sink;
        encoder.setOnFrame(sink.handler());
        encoder.encode(movingPicture(1280, 720, 0), 100.0);
        encoder.flush();
        constexpr int count = 12;
        std::vector<std::shared_ptr<PixelBuffer>> pictures;
        for (int i = 1; i <= count; ++i) pictures.push_back(movingPicture(1280, 720, i));
        for (int i = 1; i <= count; ++i) {
            if (i == 2) encoder.requestKeyframe();
            encoder.encodeNewest(pictures[std::size_t(i - 1)], 100.0 + i / 60.0);
        }
        encoder.flush();
        const auto outputs = sink.outputs();
        EXPECT_EQ(encoder.pending(), 0);
        ASSERT_GE(outputs.size(), 2u);
        EXPECT_LT(outputs.size(), std::size_t(count + 1)) << "no picture was replaced";
        EXPECT_EQ(outputs.back().captureTime, 100.0 + count / 60.0);
        EXPECT_TRUE(std::any_of(outputs.begin() + 1, outputs.end(), [](const auto& o) { return o.isKeyframe; }));
    }
}

TEST(VideoEncoder, KeyframesAtMostFourSecondsApart) {
    // A 30 fps encoder fed at its own rate gets a key frame every 120 pictures; fed at a paced
    // 15 fps it must still have one every 4 s, i.e. every 60 pictures.
    struct Case { HelperVideoCodec codec; int fps; double spacing; int maxGap; };
    const Case cases[] = {
        {HelperVideoCodec::h264, 30, 1.0 / 30, 120}, {HelperVideoCodec::hevc, 30, 1.0 / 30, 120},
        {HelperVideoCodec::h264, 30, 1.0 / 15, 60},  {HelperVideoCodec::hevc, 30, 1.0 / 15, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.codec)) + " every " + std::to_string(c.spacing));
        HelperVideoEncoder encoder(c.codec, 160, 120, 500'000, c.fps);
        const int count = int(std::lround(10.5 / c.spacing)); // 10.5 s of pictures
        const auto outputs = encodeMoving(encoder, count, c.spacing);
        ASSERT_EQ(outputs.size(), std::size_t(count));
        std::vector<std::size_t> keys;
        for (std::size_t i = 0; i < outputs.size(); ++i)
            if (outputs[i].isKeyframe) keys.push_back(i);
        ASSERT_GE(keys.size(), 3u);
        EXPECT_EQ(keys[0], 0u);
        keys.push_back(outputs.size() - 1); // the gap after the last key frame counts too
        for (std::size_t k = 1; k < keys.size(); ++k) {
            EXPECT_LE(int(keys[k] - keys[k - 1]), c.maxGap) << "at " << keys[k];
            EXPECT_LE(outputs[keys[k]].captureTime - outputs[keys[k - 1]].captureTime, 4.0 + 1e-6) << "at " << keys[k];
        }
    }
}

// Key frames come from the first picture and from requests; requests before one picture merge.
TEST(VideoEncoder, KeyFramesComeFromTheFirstPictureAndFromRequests) {
    struct Case { const char* script; const char* keys; };
    // E: encode a picture, R: request a key frame. K: key frame out, N: not.
    const Case cases[] = {
        {"EEE", "KNN"},       {"REE", "KN"},       {"ERREE", "KKN"},
        {"EERE", "KNK"},     {"ERERERE", "KKKK"}, {"ERRRREEE", "KKNN"},
    };
    for (auto codec : allHelperVideoCodecs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(nameOf(codec)) + " " + c.script);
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
TEST(VideoEncoder, KeyFramesCarryTheirSetsAndAnIdrPictureAndTheEncoderKeepsTheLatest) {
    struct Case { HelperVideoCodec codec; std::vector<int> setTypes; };
    for (const Case& c : {Case{HelperVideoCodec::h264, {7, 8}}, Case{HelperVideoCodec::hevc, {32, 33, 34}}}) {
        SCOPED_TRACE(nameOf(c.codec));
        HelperVideoEncoder encoder(c.codec, 320, 240, 1'000'000, 30);
        EXPECT_TRUE(encoder.parameterSets().empty());
        EXPECT_EQ(encoder.lastEncodeDuration(), 0);
        EXPECT_EQ(encoder.pictureTime(), 0);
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
        EXPECT_GT(encoder.pictureTime(), 0);
        EXPECT_EQ(encoder.pending(), 0);
    }
}

// The key-frame cap of fps x 4 pictures, with pictures close enough in time that the 4 s cap
// does not come first.
TEST(VideoEncoder, KeyFrameAtLeastEveryFourTimesFpsPictures) {
    struct Case { HelperVideoCodec codec; int fps; int cap; };
    const Case cases[] = {
        {HelperVideoCodec::h264, 30, 120}, {HelperVideoCodec::h264, 60, 240},
        {HelperVideoCodec::hevc, 30, 120}, {HelperVideoCodec::hevc, 60, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.codec)) + " fps " + std::to_string(c.fps));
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

TEST(VideoEncoder, PendingCountReturnsToZeroWhenDrained) {
    // Two submitters at once, as the capture queue and the connection queue do; nothing waits for
    // the encoder, so it must queue in order and may drop what piles up.
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(nameOf(codec));
        HelperVideoEncoder encoder(codec, 320, 240, 2'000'000, 30);
        OutputSink sink;
        encoder.setOnFrame(sink.handler());
        std::atomic<int> maxPending{0};
        auto submit = [&](int base) {
            for (int i = 0; i < 20; ++i) {
                encoder.encode(movingPicture(320, 240, base + i), base + i * 0.01);
                maxPending = std::max(maxPending.load(), encoder.pending());
                if (i % 5 == 0) encoder.requestKeyframe();
            }
        };
        std::thread a(submit, 0), b(submit, 1000);
        a.join();
        b.join();
        encoder.flush();
        EXPECT_EQ(encoder.pending(), 0);
        EXPECT_GE(maxPending.load(), 1);
        const auto outputs = sink.outputs();
        ASSERT_FALSE(outputs.empty());
        EXPECT_LE(outputs.size(), 40u);
        EXPECT_TRUE(outputs[0].isKeyframe);
        // Each submitter's pictures come out in the order it submitted them.
        double lastA = -1, lastB = -1;
        for (const auto& o : outputs) {
            double& last = o.captureTime >= 1000 ? lastB : lastA;
            EXPECT_GT(o.captureTime, last);
            last = o.captureTime;
        }
    }
}

TEST(VideoEncoder, InvalidateStopsEverything) {
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(nameOf(codec));
        auto encoder = std::make_unique<HelperVideoEncoder>(codec, 320, 240, 2'000'000, 30);
        OutputSink sink;
        encoder->setOnFrame(sink.handler());
        encoder->encode(movingPicture(320, 240, 0), 1);
        encoder->flush();
        encoder->invalidate();
        encoder->encode(movingPicture(320, 240, 1), 2);
        encoder->setBitrate(3'000'000);
        encoder->requestKeyframe();
        EXPECT_EQ(encoder->pending(), 0);
        encoder->flush(); // returns at once
        EXPECT_EQ(sink.outputs().size(), 1u);
        encoder->invalidate(); // twice is harmless
    }
    // Invalidating from the encoder's own thread, inside the frame handler, and dropping an
    // encoder with pictures still queued, neither hangs nor crashes.
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(nameOf(codec));
        auto encoder = std::make_unique<HelperVideoEncoder>(codec, 320, 240, 2'000'000, 30);
        std::atomic<int> calls{0};
        HelperVideoEncoder* raw = encoder.get();
        encoder->setOnFrame([&calls, raw](HelperVideoEncoder::Output) {
            ++calls;
            raw->invalidate();
        });
        for (int i = 0; i < 3; ++i) encoder->encode(movingPicture(320, 240, i), i);
        encoder->flush();
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(encoder->pending(), 0);
        encoder.reset();
        auto other = std::make_unique<HelperVideoEncoder>(codec, 320, 240, 2'000'000, 30);
        for (int i = 0; i < 4; ++i) other->encode(movingPicture(320, 240, i), i);
        other.reset();
    }
}

TEST(VideoEncoder, ConvertsOtherFormatsAndSizes) {
    // Flat colours survive coding almost unchanged, so the decoded planes show the conversion.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<PixelBuffer>()> make;
        int y, u, v;
    };
    auto bgra = [](std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        auto p = std::make_shared<PixelBuffer>(PixelFormat::bgra, 320, 240);
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                std::uint8_t* px = p->plane(0) + std::size_t(y) * p->stride(0) + std::size_t(x) * 4;
                px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
            }
        return p;
    };
    auto nv12 = [](std::uint8_t y, std::uint8_t u, std::uint8_t v) {
        auto p = std::make_shared<PixelBuffer>(PixelFormat::nv12, 320, 240);
        for (int r = 0; r < 240; ++r) std::memset(p->plane(0) + std::size_t(r) * p->stride(0), y, 320);
        for (int r = 0; r < 120; ++r)
            for (int x = 0; x < 160; ++x) {
                p->plane(1)[std::size_t(r) * p->stride(1) + 2 * x] = u;
                p->plane(1)[std::size_t(r) * p->stride(1) + 2 * x + 1] = v;
            }
        return p;
    };
    const Case cases[] = {
        // BT.601 limited range: white (235, 128, 128), red (81, 90, 240), blue (41, 240, 110).
        {"bgra white", [&] { return bgra(255, 255, 255); }, 235, 128, 128},
        {"bgra red", [&] { return bgra(0, 0, 255); }, 81, 90, 240},
        {"bgra blue", [&] { return bgra(255, 0, 0); }, 41, 240, 110},
        {"nv12", [&] { return nv12(81, 90, 240); }, 81, 90, 240},
        {"i420 of another size", [] { return solidI420(640, 480, 150, 60, 200); }, 150, 60, 200},
    };
    for (auto codec : allHelperVideoCodecs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(nameOf(codec)) + " " + c.name);
            HelperVideoEncoder encoder(codec, 320, 240, 4'000'000, 30);
            OutputSink sink;
            encoder.setOnFrame(sink.handler());
            encoder.encode(c.make(), 1);
            encoder.flush();
            const auto outputs = sink.outputs();
            ASSERT_EQ(outputs.size(), 1u);
            HelperVideoDecoder decoder;
            auto picture = decoder.decode(videoFrame(outputs[0], codec, 320, 240));
            ASSERT_TRUE(picture);
            ASSERT_EQ(picture->width(), 320);
            ASSERT_EQ(picture->height(), 240);
            const int centre[3] = {picture->plane(0)[120 * picture->stride(0) + 160],
                                   picture->plane(1)[60 * picture->stride(1) + 80],
                                   picture->plane(2)[60 * picture->stride(2) + 80]};
            EXPECT_NEAR(centre[0], c.y, 3);
            EXPECT_NEAR(centre[1], c.u, 3);
            EXPECT_NEAR(centre[2], c.v, 3);
        }
    }
}

TEST(VideoEncoder, KeepsTheInputBufferWhileUsingIt) {
    // The caller drops its reference at once; the picture must still be encoded intact.
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(nameOf(codec));
        HelperVideoEncoder encoder(codec, 320, 240, 4'000'000, 30);
        OutputSink sink;
        encoder.setOnFrame(sink.handler());
        PixelBufferPool pool(PixelFormat::i420, 320, 240, 0);
        std::weak_ptr<PixelBuffer> watched;
        {
            auto b = pool.acquire();
            auto pattern = movingPicture(320, 240, 3);
            for (int i = 0; i < 3; ++i)
                std::memcpy(b->plane(i), pattern->plane(i), std::size_t(b->stride(i)) * std::size_t(b->planeHeight(i)));
            watched = b;
            encoder.encode(std::move(b), 1);
        }
        encoder.flush();
        EXPECT_TRUE(watched.expired()); // released once done
        const auto outputs = sink.outputs();
        ASSERT_EQ(outputs.size(), 1u);
        HelperVideoDecoder decoder;
        auto picture = decoder.decode(videoFrame(outputs[0], codec, 320, 240));
        ASSERT_TRUE(picture);
        EXPECT_GT(psnr(*picture, *movingPicture(320, 240, 3)), 30);
    }
}

TEST(VideoEncoder, CreationFailureNamesTheCall) {
    struct Case { HelperVideoCodec codec; int width, height; };
    const Case cases[] = {
        {HelperVideoCodec::h264, 0, 0}, {HelperVideoCodec::hevc, 0, 0},
        {HelperVideoCodec::h264, -2, 240}, {HelperVideoCodec::hevc, 8, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.codec)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        try {
            HelperVideoEncoder encoder(c.codec, c.width, c.height, 2'000'000, 30);
            ADD_FAILURE() << "created";
        } catch (const HelperWireError& e) {
            const auto* invalid = std::get_if<HelperWireError::Invalid>(&e.value());
            ASSERT_TRUE(invalid) << e.what();
            EXPECT_EQ(invalid->reason.rfind("VTCompressionSessionCreate -", 0), 0u) << invalid->reason;
            // The status as a signed decimal, nothing after it.
            const std::string status = invalid->reason.substr(std::string("VTCompressionSessionCreate ").size());
            std::size_t used = 0;
            ASSERT_NO_THROW(std::stol(status, &used)) << invalid->reason;
            EXPECT_EQ(used, status.size()) << invalid->reason;
        }
    }
}

TEST(VideoEncoder, TimesThatGoBackwardsStillEncode) {
    // A re-sent picture may carry a time before the previous one's; each still comes out, with
    // the time it was given, and the stream stays decodable.
    const double times[] = {10.0, 10.5, 10.2, 10.2, 11.0, -5.0, 11.0};
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(nameOf(codec));
        HelperVideoEncoder encoder(codec, 320, 240, 2'000'000, 30);
        OutputSink sink;
        encoder.setOnFrame(sink.handler());
        int i = 0;
        for (double t : times) {
            encoder.encode(movingPicture(320, 240, i++), t);
            encoder.flush();
        }
        const auto outputs = sink.outputs();
        ASSERT_EQ(outputs.size(), std::size(times));
        HelperVideoDecoder decoder;
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            EXPECT_EQ(outputs[k].captureTime, times[k]);
            EXPECT_TRUE(decoder.decode(videoFrame(outputs[k], codec, 320, 240))) << k;
        }
    }
}

namespace {

// Bits per second of stream time (the pictures' own times) delivered between two times.
struct Delivery {
    double bits = 0;
    int pictures = 0, keyframes = 0;
    std::vector<double> keyTimes; // of every key frame the call gave, measured or not, to 0.1 s
};

Delivery encodeNoiseAt(HelperVideoEncoder& encoder, double fps, double from, double to, double measureFrom,
                       std::uint32_t seed = 1) {
    OutputSink sink;
    encoder.setOnFrame(sink.handler());
    const int first = int(std::lround(from * fps)), last = int(std::lround(to * fps));
    for (int i = first; i < last; ++i) {
        encoder.encode(noisePicture(encoder.width, encoder.height, seed + unsigned(i)), 1000.0 + i / fps);
        encoder.flush();
    }
    encoder.setOnFrame(nullptr);
    Delivery d;
    for (const auto& out : sink.outputs()) {
        if (out.isKeyframe) d.keyTimes.push_back(std::round((out.captureTime - 1000.0) * 10) / 10);
        if (out.captureTime < 1000.0 + measureFrom - 1e-9) continue;
        double bytes = double(out.data.size());
        for (const auto& set : out.parameterSets) bytes += double(set.size());
        d.bits += 8 * bytes;
        ++d.pictures;
        d.keyframes += out.isKeyframe;
    }
    d.bits /= to - measureFrom;
    return d;
}

} // namespace

// An encoder configured for 60 pictures a second that is fed fewer still delivers its bitrate per
// second of the pictures' times.
TEST(VideoEncoder, DeliveredRateFollowsStreamTimeAtAnyPictureRate) {
    constexpr double target = 4'000'000;
    for (auto codec : {HelperVideoCodec::h264, HelperVideoCodec::hevc})
        for (double fps : {15.0, 30.0, 60.0}) {
            SCOPED_TRACE(std::string(nameOf(codec)) + " at " + std::to_string(int(fps)) + " pictures/s");
            HelperVideoEncoder encoder(codec, 320, 240, int(target), 60);
            const auto d = encodeNoiseAt(encoder, fps, 0, 5, 2);
            EXPECT_NEAR(d.bits, target, 0.15 * target);
        }
}

// Replacing an HEVC codec costs a key frame and a cold start, so it is not done for a first half
// second that comes slowly (as it does while a codec warms up) nor for a stream a little slower
// than configured; each stream here gets its first key frame only.
TEST(VideoEncoder, HevcKeepsItsCodecForSmallOrPassingSlowness) {
    struct Case { const char* name; double slowUntil, slowInterval, interval; };
    for (const Case c : {Case{"slow first half second", 0.5, 1.0 / 15, 1.0 / 60},
                         Case{"a tenth slower throughout", 0, 0, 1.0 / 54}}) {
        SCOPED_TRACE(c.name);
        HelperVideoEncoder encoder(HelperVideoCodec::hevc, 320, 240, 4'000'000, 60);
        OutputSink sink;
        encoder.setOnFrame(sink.handler());
        for (double t = 0; t < 3.5; t += t < c.slowUntil ? c.slowInterval : c.interval) {
            encoder.encode(noisePicture(320, 240, unsigned(t * 1000)), 1000.0 + t);
            encoder.flush();
        }
        encoder.setOnFrame(nullptr);
        const auto outputs = sink.outputs();
        ASSERT_GT(outputs.size(), 170u);
        int keyframes = 0;
        for (const auto& out : outputs) keyframes += out.isKeyframe;
        EXPECT_EQ(keyframes, 1);
    }
}

// A new bitrate holds from the pictures after it on, measured over their own times. Going down is
// immediate; going up, libx264's average takes about a second to climb, so that direction is
// measured from a second after the change. libx265 needs a new codec, which starts with a key frame:
// either way it waits for the key frame due at four seconds and adds none of its own.
TEST(VideoEncoder, BitrateChangesTakeEffectFromTheNextPictures) {
    struct Case { HelperVideoCodec codec; double from, to, settle; int keyframes; };
    const Case cases[] = {
        {HelperVideoCodec::h264, 8'000'000, 1'000'000, 0, 0}, {HelperVideoCodec::h264, 1'000'000, 6'000'000, 1, 0},
        {HelperVideoCodec::hevc, 8'000'000, 1'000'000, 2, 0}, {HelperVideoCodec::hevc, 1'000'000, 6'000'000, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.codec)) + " " + std::to_string(int(c.from)) + " -> " + std::to_string(int(c.to)));
        HelperVideoEncoder encoder(c.codec, 320, 240, int(c.from), 30);
        const auto before = encodeNoiseAt(encoder, 30, 0, 2, 1);
        encoder.setBitrate(int(c.to));
        // Up to four seconds, measured from the settling on; past the settling, from four on.
        const auto first = encodeNoiseAt(encoder, 30, 2, 4, c.settle < 2 ? 2 + c.settle : 2);
        const auto after = c.settle < 2 ? first : encodeNoiseAt(encoder, 30, 4, 6, 4);
        EXPECT_NEAR(before.bits, c.from, 0.15 * c.from);
        EXPECT_NEAR(after.bits, c.to, 0.15 * c.to);
        EXPECT_EQ(first.keyframes, c.keyframes);
    }
}

// The codec for a new HEVC target opens beside the running one shortly before the key frame due
// and takes over there. A target that moves again in that time follows at the next key frame due,
// and one that moves back leaves the running codec in place: the stream gets no key frames of its
// own for any of it.
TEST(VideoEncoder, HevcTargetMovingJustBeforeAKeyFrameFollowsAtTheNextOne) {
    struct Case { const char* name; double then, after4, after8; };
    for (const Case c : {Case{"down, then up a little", 4'000'000, 2'000'000, 4'000'000},
                         Case{"down, then back", 8'000'000, 8'000'000, 8'000'000}}) {
        SCOPED_TRACE(c.name);
        HelperVideoEncoder encoder(HelperVideoCodec::hevc, 320, 240, 8'000'000, 30);
        const auto first = encodeNoiseAt(encoder, 30, 0, 2, 1);
        encoder.setBitrate(2'000'000);
        const auto waiting = encodeNoiseAt(encoder, 30, 2, 3.7, 2.5);
        encoder.setBitrate(int(c.then)); // after the codec for 2 Mbps began to open
        const auto second = encodeNoiseAt(encoder, 30, 3.7, 8, 4.5);
        const auto third = encodeNoiseAt(encoder, 30, 8, 10, 8.5);
        EXPECT_NEAR(first.bits, 8'000'000, 0.15 * 8'000'000);
        EXPECT_NEAR(waiting.bits, 8'000'000, 0.15 * 8'000'000);
        EXPECT_NEAR(second.bits, c.after4, 0.15 * c.after4);
        EXPECT_NEAR(third.bits, c.after8, 0.15 * c.after8);
        // The first picture's key frame and those due, no others.
        EXPECT_EQ(first.keyTimes, std::vector<double>{0});
        EXPECT_TRUE(waiting.keyTimes.empty());
        EXPECT_EQ(second.keyTimes, std::vector<double>{4});
        EXPECT_EQ(third.keyTimes, std::vector<double>{8});
    }
}

// HEVC pictures that take longer than the interval (540p noise at 240 a second) move the stream to
// two frame encoders at the key frame due, which keep up but hold pictures back; a picture that
// nothing follows still comes out at once, brought out by repeats that decode as part of the
// stream. Pictures that come sparse move it back to one with the next codec it opens (here for the
// rate, which follows the sparse pictures' time), after which no repeats are needed.
TEST(VideoEncoder, SlowHevcCodesTwoPicturesAtOnceAndStillShowsTheLastAtOnce) {
    constexpr int w = 960, h = 540;
    constexpr double fps = 240;
    HelperVideoEncoder encoder(HelperVideoCodec::hevc, w, h, 8'000'000, int(fps));
    OutputSink sink;
    encoder.setOnFrame(sink.handler());
    std::vector<double> submitted;
    auto submit = [&](double t, unsigned seed) {
        submitted.push_back(t);
        encoder.encode(noisePicture(w, h, seed), t);
        // As the session does: the next once the codec has taken this one.
        while (encoder.pending() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    auto outputFor = [&](double t) {
        for (const auto& out : sink.outputs())
            if (out.captureTime == t) return true;
        return false;
    };
    auto repeats = [&] {
        int n = 0;
        for (const auto& out : sink.outputs())
            n += std::find(submitted.begin(), submitted.end(), out.captureTime) == submitted.end();
        return n;
    };
    int i = 0;
    for (; i < int(4.5 * fps); ++i) submit(1000.0 + i / fps, unsigned(i));
    const double last = 1000.0 + (i - 1) / fps;
    // Nothing follows the last picture: it comes out all the same, within a few intervals.
    const auto waitedFrom = std::chrono::steady_clock::now();
    while (!outputFor(last) && std::chrono::steady_clock::now() - waitedFrom < std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(outputFor(last)) << "the last picture stayed inside the codec";
    EXPECT_GT(repeats(), 0) << "the codec never held a picture back";
    const int repeatsWhileSlow = repeats();

    // Sparse pictures, two a second of stream time, each waited for as a flush does.
    for (double t = 1005.0; t < 1011.0; t += 0.5) {
        submit(t, unsigned(t * 10));
        encoder.flush();
        EXPECT_TRUE(outputFor(t)) << "flush returned before the picture came out";
    }
    encoder.setOnFrame(nullptr);
    const auto outputs = sink.outputs();
    // Every picture came out once, in order, and all of it decodes.
    std::vector<double> pictures;
    for (const auto& out : outputs)
        if (std::find(submitted.begin(), submitted.end(), out.captureTime) != submitted.end())
            pictures.push_back(out.captureTime);
    EXPECT_EQ(pictures, submitted);
    HelperVideoDecoder decoder;
    std::vector<double> keyTimes;
    double picture = 0, repeatedAfter = 0; // the picture before the last repeat
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        EXPECT_TRUE(decoder.decode(videoFrame(outputs[k], HelperVideoCodec::hevc, w, h))) << k;
        if (outputs[k].isKeyframe) keyTimes.push_back(outputs[k].captureTime - 1000.0);
        if (std::find(submitted.begin(), submitted.end(), outputs[k].captureTime) != submitted.end())
            picture = outputs[k].captureTime;
        else
            repeatedAfter = picture;
    }
    // The first, the one due at 4 (the move to two), and the sparse stream's new codec.
    ASSERT_EQ(keyTimes.size(), 3u);
    EXPECT_EQ(keyTimes[0], 0);
    EXPECT_EQ(keyTimes[1], 4);
    EXPECT_GE(keyTimes[2], 5);
    // The sparse pictures were repeated until that codec took over, on one frame encoder.
    EXPECT_GT(repeats(), repeatsWhileSlow);
    EXPECT_GE(repeatedAfter, 1005.0);
    EXPECT_LT(repeatedAfter, 1000.0 + keyTimes[2]);
}

namespace {

// Pictures as a capture gives them while someone types: a still picture to which each version adds
// one character-sized block, at rows that straddle macroblock rows, with a change history that says
// which rows each version changed (none: the buffers tell nothing). A version in `redraw` changes
// the whole picture instead.
class TypedPictures {
public:
    TypedPictures(int w, int h, bool history, std::vector<int> redraw = {})
        : w_(w), h_(h), history_(history), redraw_(std::move(redraw)), base_(movingPicture(w, h, 0)) {}

    std::shared_ptr<PixelBuffer> next() {
        const std::uint64_t version = ++version_;
        const bool whole = version == 1 || std::find(redraw_.begin(), redraw_.end(), int(version)) != redraw_.end();
        if (whole) {
            base_ = movingPicture(w_, h_, int(version));
            changes_.push_back({version, 0, h_});
        } else {
            const int k = int(version), x = (8 + 14 * k) % (w_ - 16), y = (20 + 37 * k) % (h_ - 20);
            for (int r = y; r < y + 14; ++r) std::memset(base_->plane(0) + std::size_t(r) * base_->stride(0) + x, 235, 12);
            changes_.push_back({version, y, y + 14});
        }
        if (changes_.size() > 16) changes_.pop_front();
        auto b = std::make_shared<PixelBuffer>(PixelFormat::i420, w_, h_);
        for (int i = 0; i < 3; ++i)
            for (int r = 0; r < b->planeHeight(i); ++r)
                std::memcpy(b->plane(i) + std::size_t(r) * b->stride(i), base_->plane(i) + std::size_t(r) * base_->stride(i),
                            std::size_t(b->stride(i)));
        b->setContentTag(version);
        if (history_) b->setChangeHistory(1, {changes_.begin(), changes_.end()});
        return b;
    }

private:
    int w_, h_;
    bool history_;
    std::vector<int> redraw_;
    std::shared_ptr<PixelBuffer> base_;
    std::uint64_t version_ = 0;
    std::deque<PixelBuffer::RowChange> changes_;
};

int sliceCount(const HelperVideoEncoder::Output& out) {
    int slices = 0;
    for (const auto& unit : lengthPrefixed(out.data)) slices += isSlice(HelperVideoCodec::h264, nalType(HelperVideoCodec::h264, unit));
    return slices;
}

} // namespace

// Rows the history says did not change are skipped by H.264; what did change arrives all the same:
// a block or part of one left out would cost the picture well over 5 dB. HEVC takes no history and
// must come out the same way.
TEST(VideoEncoder, RowsLeftUnchangedAreSkippedAndEveryChangeStillArrives) {
    constexpr int w = 320, h = 240, count = 30;
    for (auto codec : allHelperVideoCodecs) {
        for (bool history : {false, true}) {
            SCOPED_TRACE(std::string(nameOf(codec)) + (history ? " with" : " without") + " a change history");
            HelperVideoEncoder encoder(codec, w, h, 2'000'000, 30);
            OutputSink sink;
            encoder.setOnFrame(sink.handler());
            TypedPictures pictures(w, h, history);
            std::vector<std::shared_ptr<PixelBuffer>> sources;
            for (int i = 0; i < count; ++i) {
                sources.push_back(pictures.next());
                encoder.encode(sources.back(), 10.0 + i / 30.0);
                encoder.flush();
            }
            const auto outputs = sink.outputs();
            ASSERT_EQ(outputs.size(), std::size_t(count));
            HelperVideoDecoder decoder;
            for (int i = 0; i < count; ++i) {
                auto decoded = decoder.decode(videoFrame(outputs[std::size_t(i)], codec, w, h));
                ASSERT_TRUE(decoded) << i;
                EXPECT_GE(psnr(*decoded, *sources[std::size_t(i)]), 40.0) << i;
            }
        }
    }
}

// Slice threads cost their wake-ups on every picture. After two seconds of small changes, H.264
// moves to one slice at the key frame due at four seconds; the first large change moves it back at
// once, with a key frame, since the slices of a codec are fixed when it opens.
TEST(VideoEncoder, SmallChangesMoveH264ToOneSliceAtAKeyFrameAndALargeChangeBackAtOnce) {
    constexpr int w = 1280, h = 720, fps = 30, redraw = 131; // picture 130 is version 131
    const int most = Libav::encoderSlices(w, h);
    if (most < 2) GTEST_SKIP() << "one slice thread on this machine at " << w << "x" << h;
    HelperVideoEncoder encoder(HelperVideoCodec::h264, w, h, 4'000'000, fps);
    OutputSink sink;
    encoder.setOnFrame(sink.handler());
    TypedPictures pictures(w, h, true, {redraw});
    for (int i = 0; i < 136; ++i) {
        encoder.encode(pictures.next(), 10.0 + double(i) / fps);
        encoder.flush();
    }
    const auto outputs = sink.outputs();
    ASSERT_EQ(outputs.size(), 136u);
    struct Span { int from, to, slices; bool keyAtStart; };
    for (const Span s : {Span{0, 120, most, true}, Span{120, 130, 1, true}, Span{130, 136, most, true}})
        for (int i = s.from; i < s.to; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            EXPECT_EQ(sliceCount(outputs[std::size_t(i)]), s.slices);
            EXPECT_EQ(outputs[std::size_t(i)].isKeyframe, i == s.from && s.keyAtStart);
        }
}
