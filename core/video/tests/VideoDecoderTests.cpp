#include "core/video/HelperVideoDecoder.hpp"

#include "core/video/HelperVideoEncoder.hpp"
#include "core/video/NalUnits.hpp"
#include "core/video/tests/VideoTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

constexpr int W = 320, H = 240;

// Ten frames per codec: a key frame at 0 and at 5, the rest predicted.
const std::vector<HelperVideoFrame>& stream(HelperVideoCodec codec) {
    static std::map<HelperVideoCodec, std::vector<HelperVideoFrame>> streams;
    auto& frames = streams[codec];
    if (frames.empty()) {
        HelperVideoEncoder encoder(codec, W, H, 2'000'000, 30);
        auto outputs = encodeMoving(encoder, 5, 1.0 / 30);
        encoder.requestKeyframe();
        auto more = encodeMoving(encoder, 5, 1.0 / 30, 5);
        outputs.insert(outputs.end(), more.begin(), more.end());
        for (const auto& o : outputs) frames.push_back(videoFrame(o, codec, W, H));
    }
    return frames;
}

HelperVideoFrame frame(HelperVideoCodec codec, int i) { return stream(codec).at(std::size_t(i)); }

// A predicted frame whose slice data is replaced by garbage behind intact NAL headers.
HelperVideoFrame corrupt(HelperVideoCodec codec, int i) {
    HelperVideoFrame f = frame(codec, i);
    Bytes data;
    const auto units = NalUnits::splitLengthPrefixed(f.data);
    for (auto unit : *units) {
        Bytes u(unit.begin(), unit.end());
        const std::size_t header = codec == HelperVideoCodec::hevc ? 2 : 1;
        for (std::size_t k = header; k < u.size(); ++k) u[k] = std::uint8_t(0xff ^ (k * 37));
        NalUnits::appendLengthPrefixed(data, u);
    }
    f.data = data;
    return f;
}

} // namespace

TEST(VideoDecoder, Decodes) {
    for (auto codec : allHelperVideoCodecs) {
        HelperVideoDecoder decoder;
        int pictures = 0;
        for (const auto& f : stream(codec)) {
            auto p = decoder.decode(f);
            ASSERT_TRUE(p) << caseName(codec) << " frame " << pictures;
            EXPECT_EQ(p->format(), PixelFormat::i420);
            EXPECT_EQ(p->width(), W);
            EXPECT_EQ(p->height(), H);
            EXPECT_GT(psnr(*p, *movingPicture(W, H, pictures)), 30);
            ++pictures;
        }
        EXPECT_FALSE(decoder.needsKeyframe());
        EXPECT_EQ(decoder.sessionsCreated(), 1u); // both key frames carry the same parameter sets
    }
}

TEST(VideoDecoder, StateTable) {
    using C = HelperVideoCodec;
    struct Step {
        const char* what;
        std::function<HelperVideoFrame()> frame;
        bool picture;
        bool needsKeyframe;
        std::optional<C> codec; // the decoder's codec afterwards
        std::uint64_t sessions;
    };
    auto plain = [](C c, int i) { return [=] { return frame(c, i); }; };
    auto withoutSets = [](C c, int i) {
        return [=] {
            auto f = frame(c, i);
            f.parameterSets.clear();
            return f;
        };
    };
    auto withSets = [](C c, int i, std::vector<Bytes> sets) {
        return [=] {
            auto f = frame(c, i);
            f.parameterSets = sets;
            return f;
        };
    };
    auto badFraming = [](C c, int i) {
        return [=] {
            auto f = frame(c, i);
            f.data[3] = std::uint8_t(f.data[3] + 7); // the first length now runs past the end
            f.data.resize(f.data.size() - 1);
            return f;
        };
    };
    const auto h264Sets = frame(C::h264, 0).parameterSets;
    // An SPS header over garbage: a well-formed list the decoder cannot open.
    Bytes garbageSps = {0x67, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct Case { const char* name; std::vector<Step> steps; };
    const Case cases[] = {
        {"a non-key frame first",
         {{"P", plain(C::h264, 1), false, true, std::nullopt, 0},
          {"key", plain(C::h264, 0), true, false, C::h264, 1},
          {"P", plain(C::h264, 1), true, false, C::h264, 1}}},
        {"a key frame without parameter sets on a fresh decoder",
         {{"bare key", withoutSets(C::hevc, 0), false, true, std::nullopt, 0},
          {"key", plain(C::hevc, 0), true, false, C::hevc, 1}}},
        {"a key frame without parameter sets decodes with the current session",
         {{"key", plain(C::h264, 0), true, false, C::h264, 1},
          {"bare key", withoutSets(C::h264, 5), true, false, C::h264, 1}}},
        {"identical parameter sets keep the session, a codec switch remakes it",
         {{"h264 key", plain(C::h264, 0), true, false, C::h264, 1},
          {"h264 P", plain(C::h264, 1), true, false, C::h264, 1},
          {"h264 key again", plain(C::h264, 5), true, false, C::h264, 1},
          {"hevc key", plain(C::hevc, 0), true, false, C::hevc, 2},
          {"hevc P", plain(C::hevc, 1), true, false, C::hevc, 2},
          {"h264 key", plain(C::h264, 0), true, false, C::h264, 3}}},
        {"corrupt data resets until the next key frame",
         {{"key", plain(C::h264, 0), true, false, C::h264, 1},
          {"corrupt P", [] { return corrupt(C::h264, 1); }, false, true, std::nullopt, 1},
          {"P", plain(C::h264, 2), false, true, std::nullopt, 1},
          {"key", plain(C::h264, 5), true, false, C::h264, 2},
          {"P", plain(C::h264, 6), true, false, C::h264, 2}}},
        {"corrupt hevc data resets until the next key frame",
         {{"key", plain(C::hevc, 0), true, false, C::hevc, 1},
          {"corrupt P", [] { return corrupt(C::hevc, 1); }, false, true, std::nullopt, 1},
          {"P", plain(C::hevc, 2), false, true, std::nullopt, 1},
          {"key", plain(C::hevc, 5), true, false, C::hevc, 2}}},
        {"lengths that run past the data are damage",
         {{"key", plain(C::hevc, 0), true, false, C::hevc, 1},
          {"bad lengths", badFraming(C::hevc, 1), false, true, std::nullopt, 1},
          {"key", plain(C::hevc, 5), true, false, C::hevc, 2}}},
        {"unusable parameter sets keep the earlier stream's session",
         {{"key", plain(C::h264, 0), true, false, C::h264, 1},
          {"SPS only", withSets(C::h264, 5, {h264Sets[0]}), false, true, C::h264, 1},
          {"P", plain(C::h264, 6), false, true, C::h264, 1},
          {"hevc sets on h264", withSets(C::h264, 5, frame(C::hevc, 0).parameterSets), false, true, C::h264, 1},
          {"key", plain(C::h264, 5), true, false, C::h264, 1}}},
        {"a session that cannot be made waits for the next key frame",
         {{"garbage SPS", withSets(C::h264, 0, {garbageSps, h264Sets[1]}), false, false, C::h264, 1},
          {"P", plain(C::h264, 1), false, false, C::h264, 1},
          {"key", plain(C::h264, 0), true, false, C::h264, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperVideoDecoder decoder;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.what);
            const auto picture = decoder.decode(s.frame());
            EXPECT_EQ(bool(picture), s.picture);
            EXPECT_EQ(decoder.needsKeyframe(), s.needsKeyframe);
            EXPECT_EQ(decoder.codec(), s.codec);
            EXPECT_EQ(decoder.sessionsCreated(), s.sessions);
        }
    }
}

TEST(VideoDecoder, ResetAndInvalidate) {
    HelperVideoDecoder decoder;
    ASSERT_TRUE(decoder.decode(frame(HelperVideoCodec::h264, 0)));
    decoder.invalidate(); // the session goes, the format stays
    EXPECT_FALSE(decoder.hasSession());
    EXPECT_TRUE(decoder.format());
    EXPECT_FALSE(decoder.decode(frame(HelperVideoCodec::h264, 1)));
    EXPECT_TRUE(decoder.decode(frame(HelperVideoCodec::h264, 5)));
    decoder.reset();
    EXPECT_FALSE(decoder.format());
    EXPECT_FALSE(decoder.codec());
    EXPECT_TRUE(decoder.needsKeyframe());
    EXPECT_FALSE(decoder.decode(frame(HelperVideoCodec::h264, 6)));
    EXPECT_TRUE(decoder.decode(frame(HelperVideoCodec::h264, 5)));
}

TEST(VideoDecoder, SurvivesRandomlyMutatedInput) {
    // Mutations of real frames, fed to one decoder in a row: it must never crash, and a clean key
    // frame must always bring it back.
    std::mt19937 rng(20240611);
    auto pick = [&](std::size_t n) { return std::size_t(rng() % std::max<std::size_t>(n, 1)); };
    HelperVideoDecoder decoder;
    int pictures = 0;
    for (int round = 0; round < 1500; ++round) {
        const auto codec = rng() % 2 ? HelperVideoCodec::h264 : HelperVideoCodec::hevc;
        HelperVideoFrame f = frame(codec, int(pick(10)));
        const int mutations = 1 + int(pick(4));
        for (int m = 0; m < mutations; ++m) {
            Bytes& target = (!f.parameterSets.empty() && rng() % 4 == 0) ? f.parameterSets[pick(f.parameterSets.size())] : f.data;
            switch (rng() % 9) {
            case 0: if (!target.empty()) target[pick(target.size())] ^= std::uint8_t(1u << (rng() % 8)); break;
            case 1: if (!target.empty()) target[pick(target.size())] = std::uint8_t(rng()); break;
            case 2: target.resize(pick(target.size() + 1)); break;
            case 3: target.insert(target.begin() + std::ptrdiff_t(pick(target.size() + 1)), std::size_t(1 + pick(16)), std::uint8_t(rng())); break;
            case 4: for (std::size_t k = pick(target.size()); k < target.size(); k += 1 + pick(64)) target[k] = std::uint8_t(rng()); break;
            case 5: f.isKeyframe = !f.isKeyframe; break;
            case 6: f.codec = f.codec == HelperVideoCodec::h264 ? HelperVideoCodec::hevc : HelperVideoCodec::h264; break;
            case 7: if (!f.parameterSets.empty()) f.parameterSets.erase(f.parameterSets.begin() + std::ptrdiff_t(pick(f.parameterSets.size()))); break;
            case 8: f.captureTime = (rng() % 2) ? 1e300 : -std::numeric_limits<double>::infinity(); break;
            }
        }
        if (auto p = decoder.decode(f)) {
            ++pictures;
            EXPECT_GE(p->width(), 2);
        }
        if (round % 100 == 99) {
            SCOPED_TRACE(round);
            EXPECT_TRUE(decoder.decode(frame(HelperVideoCodec::hevc, 5)));
            EXPECT_TRUE(decoder.decode(frame(HelperVideoCodec::h264, 0)));
        }
    }
    EXPECT_GT(pictures, 0);
}
