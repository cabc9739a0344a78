/*
 * Feeds H.264 and HEVC frames to HelperVideoDecoder and checks the pictures it returns and the
 * state it is left in: key frame flag, format, and number of sessions made. One set of streams
 * comes from HelperVideoEncoder, the other from the ffmpeg command, whose own decode serves as the
 * reference. Streams are built once per kind and cached in function statics; tests copy single
 * frames out of them and damage the copies. Decoder state carries over from one frame to the next,
 * so the steps inside a case depend on their order, while each table case starts with a fresh
 * decoder. The ffmpeg command must be on the path with libx264 and libx265, or the peer tests
 * fail.
 */
#include "core/video/HelperVideoDecoder.hpp"

#include "core/video/HelperVideoEncoder.hpp"
#include "core/video/NalUnits.hpp"
#include "core/video/tests/VideoTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// The ffmpeg command in peer() spells this size out as 320x240, so the two must change together.
constexpr int W = 320, H = 240;

// Ten frames per codec: a key frame at 0 and at 5, the rest predicted.
const std::vector<HelperVideoFrame>& stream(HelperVideoCodec codec) {
    // A map keeps references to its elements valid when others are added, so the returned
    // reference lasts for the whole run.
    static std::map<HelperVideoCodec, std::vector<HelperVideoFrame>> streams;
    auto& frames = streams[codec];
    if (frames.empty()) {
        HelperVideoEncoder encoder(codec, W, H, 2'000'000, 30);
        auto outputs = encodeMoving(encoder, 5, 1.0 / 30);
        encoder.requestKeyframe();
        // The last argument continues the motion at picture 5, so that frame i of the joined list
        // shows movingPicture i, which Decodes compares it with.
        auto more = encodeMoving(encoder, 5, 1.0 / 30, 5);
        outputs.insert(outputs.end(), more.begin(), more.end());
        for (const auto& o : outputs) frames.push_back(videoFrame(o, codec, W, H));
    }
    return frames;
}

// Returns a copy, which callers may damage without touching the cached stream.
HelperVideoFrame frame(HelperVideoCodec codec, int i) { return stream(codec).at(std::size_t(i)); }

// A predicted frame whose slice data is replaced by garbage behind intact NAL headers.
HelperVideoFrame corrupt(HelperVideoCodec codec, int i) {
    HelperVideoFrame f = frame(codec, i);
    Bytes data;
    const auto units = NalUnits::splitLengthPrefixed(f.data);
    for (auto unit : *units) {
        Bytes u(unit.begin(), unit.end());
        // A HEVC NAL header takes two bytes and an H.264 one takes one. Keeping it intact means
        // the unit still passes as a slice and the failure comes from its contents.
        const std::size_t header = codec == HelperVideoCodec::hevc ? 2 : 1;
        // The filler depends only on the position, so the damage is the same on each run: k = 1
        // gives 0xff ^ 0x25 = 0xda, k = 2 gives 0xb5.
        for (std::size_t k = header; k < u.size(); ++k) u[k] = std::uint8_t(0xff ^ (k * 37));
        // The unit keeps its size, so the length framing stays valid; badFraming covers the
        // opposite kind of damage.
        NalUnits::appendLengthPrefixed(data, u);
    }
    f.data = data;
    return f;
}

} // namespace

TEST(VideoDecoder, Decodes) {
    for (auto codec : allHelperVideoCodecs) {
        HelperVideoDecoder decoder;
        // Also the index of the expected picture, which works because each decode call must return
        // the picture of the frame just fed, with no delay.
        int pictures = 0;
        for (const auto& f : stream(codec)) {
            auto p = decoder.decode(f);
            ASSERT_TRUE(p) << caseName(codec) << " frame " << pictures;
            EXPECT_EQ(p->format(), PixelFormat::i420);
            EXPECT_EQ(p->width(), W);
            EXPECT_EQ(p->height(), H);
            // libx265's threads move its key frame here by a few tenths of a dB around 30 from run to
            // run; a wrong or damaged picture is far below either bound.
            EXPECT_GT(psnr(*p, *movingPicture(W, H, pictures)), codec == HelperVideoCodec::hevc ? 28 : 30)
                << caseName(codec) << " frame " << pictures;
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
        // A maker, not a frame, so that a step builds its own copy at the moment it runs.
        std::function<HelperVideoFrame()> frame;
        bool picture;
        bool needsKeyframe;
        std::optional<C> codec; // the decoder's codec afterwards
        // A running total for the decoder, which also counts a session that was tried and could
        // not be made.
        std::uint64_t sessions;
    };
    // The inner lambda captures by value because it runs long after this call has returned.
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
            // Byte 3 is the low byte of the four-byte big-endian length. With a single unit of 100
            // bytes, the prefix would claim 107 while 99 remain.
            f.data[3] = std::uint8_t(f.data[3] + 7); // the first length now runs past the end
            f.data.resize(f.data.size() - 1);
            return f;
        };
    };
    const auto h264Sets = frame(C::h264, 0).parameterSets;
    // An SPS header over garbage: a well-formed list the decoder cannot open.
    Bytes garbageSps = {0x67, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct Case { const char* name; std::vector<Step> steps; };
    // Three kinds of failure leave different states. Damaged picture data drops everything: the
    // codec is empty, and the next key frame makes a new session even though its parameter sets
    // are the same as before. Unusable parameter sets keep codec and session but raise the key
    // frame flag, so predicted frames are refused until a good key frame, which then reuses
    // session 1. A session that cannot be made counts as 1, keeps the codec and leaves the flag
    // clear, yet gives no picture until a key frame with good sets.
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
            // The frame is decoded before the state is read, since the expectations describe the
            // decoder after the step.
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
    // Frame 1 follows frame 0 directly, so the missing session is the only reason for it to be
    // refused.
    EXPECT_FALSE(decoder.decode(frame(HelperVideoCodec::h264, 1)));
    EXPECT_TRUE(decoder.decode(frame(HelperVideoCodec::h264, 5)));
    decoder.reset();
    EXPECT_FALSE(decoder.format());
    EXPECT_FALSE(decoder.codec());
    EXPECT_TRUE(decoder.needsKeyframe());
    // Frame 6 is predicted from frame 5, the last one decoded, so the refusal comes from the reset
    // and not from a gap in the stream.
    EXPECT_FALSE(decoder.decode(frame(HelperVideoCodec::h264, 6)));
    EXPECT_TRUE(decoder.decode(frame(HelperVideoCodec::h264, 5)));
}

TEST(VideoDecoder, SurvivesRandomlyMutatedInput) {
    // Mutations of real frames, fed to one decoder in a row: it must never crash, and a clean key
    // frame must always bring it back.
    std::mt19937 rng(20240611);
    // Gives an index from 0 to n - 1. An n of zero is treated as 1 to avoid dividing by zero, and
    // the resulting 0 is no valid index into an empty buffer, so the cases that index directly
    // check for empty first.
    auto pick = [&](std::size_t n) { return std::size_t(rng() % std::max<std::size_t>(n, 1)); };
    HelperVideoDecoder decoder;
    int pictures = 0;
    for (int round = 0; round < 1500; ++round) {
        const auto codec = rng() % 2 ? HelperVideoCodec::h264 : HelperVideoCodec::hevc;
        HelperVideoFrame f = frame(codec, int(pick(10)));
        const int mutations = 1 + int(pick(4));
        for (int m = 0; m < mutations; ++m) {
            // Chosen again for each mutation, because an earlier one may have erased a parameter
            // set or the last of them. While sets remain, about one mutation in four aims at a set
            // and the rest at the data.
            Bytes& target = (!f.parameterSets.empty() && rng() % 4 == 0) ? f.parameterSets[pick(f.parameterSets.size())] : f.data;
            switch (rng() % 9) {
            case 0: if (!target.empty()) target[pick(target.size())] ^= std::uint8_t(1u << (rng() % 8)); break;
            case 1: if (!target.empty()) target[pick(target.size())] = std::uint8_t(rng()); break;
            // The new size lies between 0 and the current size, so this cuts and never grows; the
            // + 1 in the next case likewise allows inserting at the very end.
            case 2: target.resize(pick(target.size() + 1)); break;
            case 3: target.insert(target.begin() + std::ptrdiff_t(pick(target.size() + 1)), std::size_t(1 + pick(16)), std::uint8_t(rng())); break;
            // Overwrites scattered bytes from a random start to the end, in strides of 1 to 64; an
            // empty target ends the loop at once.
            case 4: for (std::size_t k = pick(target.size()); k < target.size(); k += 1 + pick(64)) target[k] = std::uint8_t(rng()); break;
            // This case and the next leave the bytes alone and make the frame's description
            // disagree with them.
            case 5: f.isKeyframe = !f.isKeyframe; break;
            case 6: f.codec = f.codec == HelperVideoCodec::h264 ? HelperVideoCodec::hevc : HelperVideoCodec::h264; break;
            case 7: if (!f.parameterSets.empty()) f.parameterSets.erase(f.parameterSets.begin() + std::ptrdiff_t(pick(f.parameterSets.size()))); break;
            case 8: f.captureTime = (rng() % 2) ? 1e300 : -std::numeric_limits<double>::infinity(); break;
            }
        }
        if (auto p = decoder.decode(f)) {
            ++pictures;
            // Mutated parameter sets may announce another size, so the picture is not held to W
            // and H.
            EXPECT_GE(p->width(), 2);
        }
        // True at rounds 99, 199 and so on up to 1499, fifteen times in all.
        if (round % 100 == 99) {
            SCOPED_TRACE(round);
            // Clean key frames of both codecs in a row: whatever the mutations left behind, the
            // second one also has to get through a codec switch.
            EXPECT_TRUE(decoder.decode(frame(HelperVideoCodec::hevc, 5)));
            EXPECT_TRUE(decoder.decode(frame(HelperVideoCodec::h264, 0)));
        }
    }
    // Without this, a decoder that refused every mutated frame would pass the loop above.
    EXPECT_GT(pictures, 0);
}

// The decoder against streams made by an independent encoder (the ffmpeg command), cut into
// frames the way the wire carries them: its pictures, and its state table step by step.
namespace {

constexpr int frameCount = 12;

// Both lists stay empty when ffmpeg fails, which the size checks at the start of the tests report.
struct PeerStream {
    std::vector<HelperVideoFrame> frames;
    std::vector<std::uint8_t> reference; // the peer's own decode, I420 frames one after another
};

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty result, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The units of an Annex B stream, without start codes.
std::vector<Bytes> annexBUnits(const Bytes& s) {
    // Offsets of the first byte after each 00 00 01.
    std::vector<std::size_t> starts;
    // Written as i + 3 <= size because size - 3 would wrap around for input shorter than three
    // bytes.
    for (std::size_t i = 0; i + 3 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Bytes> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // Steps back over the next start code. For 67 aa 00 00 00 01 68 the next unit starts at 6,
        // so the end is first 3 and, once the extra zero is trimmed, 2, leaving 67 aa. Trimming
        // loses nothing, since a NAL unit may not end in a zero byte.
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0) --end; // the zero byte of a 4-byte start code
        units.emplace_back(s.begin() + std::ptrdiff_t(starts[k]), s.begin() + std::ptrdiff_t(end));
    }
    return units;
}

void appendPrefixed(Bytes& out, const Bytes& unit) {
    const std::uint32_t n = std::uint32_t(unit.size());
    // Most significant byte first: a unit of 300 bytes gets 00 00 01 2c.
    for (int shift : {24, 16, 8, 0}) out.push_back(std::uint8_t(n >> shift));
    out.insert(out.end(), unit.begin(), unit.end());
}

// Wire frames from an elementary stream: parameter sets beside the picture, everything else
// length-prefixed in the data, one frame per picture (its first slice starts it).
std::vector<HelperVideoFrame> cut(HelperVideoCodec codec, const Bytes& stream) {
    const bool hevc = codec == HelperVideoCodec::hevc;
    std::vector<HelperVideoFrame> frames;
    // Collects units for the frame being built. The order SPS, PPS, SEI, IDR, P gives two frames:
    // the first with two parameter sets and SEI plus IDR as data, the second with the P slice
    // alone.
    HelperVideoFrame next;
    bool hasSlice = false;
    auto flush = [&] {
        // Parameter sets and other units that arrive before a slice stay in next and go out with
        // the picture that follows them.
        if (!hasSlice) return;
        next.codec = codec;
        next.width = W;
        next.height = H;
        // Uses the count before the push, so the first frame gets 100.0 and each later one 1/30
        // more.
        next.captureTime = 100.0 + double(frames.size()) / 30;
        frames.push_back(std::move(next));
        // A fresh object, so that no key frame mark or leftover set from the finished picture
        // reaches the next one.
        next = HelperVideoFrame{};
        hasSlice = false;
    };
    for (const auto& u : annexBUnits(stream)) {
        // The first-slice check below reads up to u[2].
        if (u.size() < 3) continue;
        // In HEVC the type is the six bits after the top bit, so 0x42 gives 33, an SPS. In H.264
        // it is the low five bits, so 0x65 gives 5, an IDR slice.
        const int type = hevc ? (u[0] >> 1) & 0x3f : u[0] & 0x1f;
        const bool slice = hevc ? type <= 31 : type >= 1 && type <= 5;
        // The top bit right after the header marks the first slice in both codecs. In HEVC it is a
        // flag of its own. In H.264 the slice starts with its first macroblock number in
        // Exp-Golomb code, where 0 is the single bit 1.
        const bool firstSlice = slice && ((hevc ? u[2] : u[1]) & 0x80);
        const bool parameterSet = hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
        // Must run before the unit is stored, or the next picture's parameter sets would end up on
        // the frame just finished.
        if (firstSlice || (!slice && hasSlice)) flush();
        if (parameterSet) {
            next.parameterSets.push_back(u);
            continue;
        }
        appendPrefixed(next.data, u);
        if (slice) {
            hasSlice = true;
            // Types 16 to 21 are HEVC's random access pictures and 5 is H.264's IDR. The mark is
            // kept once any slice of the picture sets it.
            next.isKeyframe = next.isKeyframe || (hevc ? type >= 16 && type <= 21 : type == 5);
        }
    }
    // The last picture has no following unit to push it out.
    flush();
    return frames;
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // A command ended by a signal gives -1, and one the shell cannot find gives 127, so both count
    // as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Twelve pictures of a moving test card, key frames at 0 and 6, no B-frames; `x265` adds to
// libx265's parameters.
const PeerStream& peer(HelperVideoCodec codec, const std::string& x265 = "") {
    static std::map<std::pair<HelperVideoCodec, std::string>, PeerStream> made;
    // The extra parameters are part of the key, so a stream with special settings never replaces
    // the plain one. A failed attempt leaves an empty entry, and the next call tries again.
    auto& p = made[{codec, x265}];
    if (!p.frames.empty()) return p;
    std::string dir = (std::filesystem::temp_directory_path() / "veltrik-decoder-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in dir, so the paths below may only be
    // built after it.
    if (!::mkdtemp(dir.data())) return p;
    const bool hevc = codec == HelperVideoCodec::hevc;
    const std::string es = dir + (hevc ? "/s.hevc" : "/s.h264"), yuv = dir + "/s.yuv";
    // Equal keyint and min-keyint with scenecut off put key frames at 0 and 6 and nowhere else,
    // and repeat-headers gives frame 6 its own parameter sets. No B-frames means decode order is
    // display order. The x265 text is joined on directly, so it must begin with a colon; it has no
    // effect for H.264.
    const std::string encoder = hevc ? "-c:v libx265 -x265-params log-level=error:bframes=0:keyint=6:min-keyint=6:"
                                       "open-gop=0:repeat-headers=1:scenecut=0" + x265 + " -f hevc"
                                     : "-c:v libx264 -bf 0 -g 6 -keyint_min 6 -sc_threshold 0 -f h264";
    const std::string make = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v " +
                             std::to_string(frameCount) + " -pix_fmt yuv420p " + encoder + " -y '" + es + "'";
    const std::string decode = "ffmpeg -nostdin -v error -i '" + es + "' -f rawvideo -pix_fmt yuv420p -y '" + yuv + "'";
    // The second command reads the file the first one wrote, and nothing is stored unless both
    // succeed.
    if (shell(make) == 0 && shell(decode) == 0) {
        p.frames = cut(codec, readFile(es));
        p.reference = readFile(yuv);
    }
    std::error_code ec;
    // The error_code form reports a failed removal in ec without throwing, so a leftover directory
    // does not fail a test.
    std::filesystem::remove_all(dir, ec);
    return p;
}

// When the stream could not be made, at() throws and the test using it fails at that point.
HelperVideoFrame frameOf(HelperVideoCodec codec, int i) { return peer(codec).frames.at(std::size_t(i)); }

// Packs the three planes without the padding that stride may add to a row, in the layout of
// ffmpeg's raw output: 320 x 240 luma and two 160 x 120 chroma planes, 115200 bytes.
std::vector<std::uint8_t> planes(const PixelBuffer& b) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 3; ++i) {
        const int w = i ? b.width() / 2 : b.width();
        for (int y = 0; y < b.planeHeight(i); ++y) {
            const std::uint8_t* row = b.plane(i) + std::size_t(y) * b.stride(i);
            out.insert(out.end(), row, row + w);
        }
    }
    return out;
}

} // namespace

TEST(VideoDecoder, PeerStreamsDecodeToThePeersOwnPictures) {
    for (auto codec : allHelperVideoCodecs) {
        SCOPED_TRACE(caseName(codec));
        const auto& peerStream = peer(codec);
        // The stream must be complete before frames are indexed and slices of the reference are
        // taken below.
        ASSERT_EQ(peerStream.frames.size(), std::size_t(frameCount)) << "the ffmpeg command did not make the stream";
        ASSERT_EQ(peerStream.reference.size(), std::size_t(frameCount) * W * H * 3 / 2);
        EXPECT_TRUE(peerStream.frames[0].isKeyframe);
        EXPECT_TRUE(peerStream.frames[6].isKeyframe);
        EXPECT_FALSE(peerStream.frames[1].isKeyframe);
        HelperVideoDecoder decoder;
        for (int i = 0; i < frameCount; ++i) {
            const auto picture = decoder.decode(peerStream.frames[std::size_t(i)]);
            ASSERT_TRUE(picture) << "frame " << i;
            EXPECT_EQ(picture->format(), PixelFormat::i420);
            ASSERT_EQ(picture->width(), W);
            ASSERT_EQ(picture->height(), H);
            const std::size_t size = std::size_t(W) * H * 3 / 2;
            const std::vector<std::uint8_t> want(peerStream.reference.begin() + std::ptrdiff_t(i * size),
                                                 peerStream.reference.begin() + std::ptrdiff_t((i + 1) * size));
            // Both standards define the decoded samples exactly, so the pictures must match byte
            // for byte, with no PSNR margin as in Decodes.
            EXPECT_TRUE(planes(*picture) == want) << "frame " << i << " differs from the peer's decode";
        }
        EXPECT_FALSE(decoder.needsKeyframe());
        EXPECT_EQ(decoder.sessionsCreated(), 1u);
    }
}

// Each step: the frame fed (or an action), then the picture and the state the decoder must show.
TEST(VideoDecoder, StateTableOnPeerStreams) {
    using C = HelperVideoCodec;
    // The value unchanged means the same format as before the step or, on a case's first step,
    // just that some format is present.
    enum class Format { none, h264, hevc, unchanged };
    struct Step {
        const char* what;
        std::function<void(HelperVideoDecoder&, bool& picture)> act;
        bool picture;
        bool needsKeyframe;
        bool session;
        Format format;
        int newSessions; // sessions made by this step
    };
    // Turns a frame maker into a step action, so that decoding, reset and invalidate all fit the
    // same table column.
    auto feed = [](std::function<HelperVideoFrame()> make) {
        return [make](HelperVideoDecoder& d, bool& picture) { picture = bool(d.decode(make())); };
    };
    auto plain = [&](C c, int i) { return feed([=] { return frameOf(c, i); }); };
    auto edited = [&](C c, int i, std::function<void(HelperVideoFrame&)> edit) {
        // Copies c, i and edit into the maker, which runs after this call has returned and its
        // parameters are gone.
        return feed([=] {
            auto f = frameOf(c, i);
            edit(f);
            return f;
        });
    };
    auto noSets = [](HelperVideoFrame& f) { f.parameterSets.clear(); };
    // For HEVC this leaves the VPS without SPS and PPS.
    auto firstSetOnly = [](HelperVideoFrame& f) { f.parameterSets.resize(1); };
    auto notSets = [](HelperVideoFrame& f) { f.parameterSets = {Bytes{0x41, 0x9a, 0x00}}; }; // a slice header
    auto emptyData = [](HelperVideoFrame& f) { f.data.clear(); };
    auto garbageSps = [](HelperVideoFrame& f) { f.parameterSets[0] = Bytes{0x67, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}; };
    auto damaged = [](HelperVideoFrame& f) {
        // Slice payloads overwritten behind intact lengths and headers.
        std::size_t pos = 0;
        // Walks the length prefixes, so the four length bytes of each unit are never overwritten.
        while (pos + 4 <= f.data.size()) {
            const std::size_t len = std::size_t(f.data[pos]) << 24 | std::size_t(f.data[pos + 1]) << 16 |
                                    std::size_t(f.data[pos + 2]) << 8 | f.data[pos + 3];
            // Two bytes after the length are spared: the whole HEVC header, or the H.264 header
            // and the first slice byte. The second bound keeps a length that is too large from
            // writing past the buffer.
            for (std::size_t k = pos + 4 + 2; k < pos + 4 + len && k < f.data.size(); ++k) f.data[k] = std::uint8_t(0xff ^ (k * 37));
            pos += 4 + len;
        }
    };
    auto reset = [](HelperVideoDecoder& d, bool& picture) { d.reset(); picture = false; };
    auto invalidate = [](HelperVideoDecoder& d, bool& picture) { d.invalidate(); picture = false; };
    using F = Format;
    struct Case { const char* name; std::vector<Step> steps; };
    // A cleared key frame flag does not promise pictures: after invalidate, or after a session
    // could not be made, the flag is false and predicted frames still fail for want of a session.
    // The reverse also occurs: with unusable sets the session stays, but frame 7 is refused
    // because the flag is up, and the good key frame then makes no new session. A frame with empty
    // data gives no picture yet is not treated as damage. After real damage even a key frame
    // without sets is refused, as no format is left to decode it with.
    const Case cases[] = {
        {"waiting for a key frame",
         {{"P first", plain(C::h264, 1), false, true, false, F::none, 0},
          {"key without sets", edited(C::h264, 0, noSets), false, true, false, F::none, 0},
          {"key", plain(C::h264, 0), true, false, true, F::h264, 1},
          {"P", plain(C::h264, 1), true, false, true, F::h264, 0}}},
        {"same sets keep the session, another codec remakes it",
         {{"h264 key", plain(C::h264, 0), true, false, true, F::h264, 1},
          {"h264 key, same sets", plain(C::h264, 6), true, false, true, F::h264, 0},
          {"bare key decodes on the session", edited(C::h264, 0, noSets), true, false, true, F::h264, 0},
          {"hevc key", plain(C::hevc, 0), true, false, true, F::hevc, 1},
          {"hevc P", plain(C::hevc, 1), true, false, true, F::hevc, 0},
          {"h264 key again", plain(C::h264, 0), true, false, true, F::h264, 1}}},
        {"unusable sets keep the earlier stream until a good key frame",
         {{"key", plain(C::hevc, 0), true, false, true, F::hevc, 1},
          {"VPS only", edited(C::hevc, 6, firstSetOnly), false, true, true, F::unchanged, 0},
          {"P", plain(C::hevc, 7), false, true, true, F::unchanged, 0},
          {"not parameter sets", edited(C::hevc, 6, notSets), false, true, true, F::unchanged, 0},
          {"good key", plain(C::hevc, 6), true, false, true, F::hevc, 0}}},
        {"a decoding failure resets everything",
         {{"key", plain(C::h264, 0), true, false, true, F::h264, 1},
          {"damaged P", edited(C::h264, 1, damaged), false, true, false, F::none, 0},
          {"P", plain(C::h264, 2), false, true, false, F::none, 0},
          {"bare key", edited(C::h264, 6, noSets), false, true, false, F::none, 0},
          {"key", plain(C::h264, 6), true, false, true, F::h264, 1},
          {"P", plain(C::h264, 7), true, false, true, F::h264, 0}}},
        {"a picture without data changes nothing",
         {{"key", plain(C::hevc, 0), true, false, true, F::hevc, 1},
          {"empty P", edited(C::hevc, 1, emptyData), false, false, true, F::hevc, 0},
          {"key", plain(C::hevc, 6), true, false, true, F::hevc, 0}}},
        {"a session that cannot be made: format kept, flag clear, no pictures",
         {{"garbage SPS", edited(C::h264, 0, garbageSps), false, false, false, F::unchanged, 1},
          {"P", plain(C::h264, 1), false, false, false, F::unchanged, 0},
          {"good key", plain(C::h264, 0), true, false, true, F::h264, 1}}},
        {"reset and invalidate",
         {{"key", plain(C::h264, 0), true, false, true, F::h264, 1},
          {"invalidate", invalidate, false, false, false, F::h264, 0},
          {"P without a session", plain(C::h264, 1), false, false, false, F::h264, 0},
          {"same sets make a session again", plain(C::h264, 6), true, false, true, F::h264, 1},
          {"reset", reset, false, true, false, F::none, 0},
          {"P after reset", plain(C::h264, 7), false, true, false, F::none, 0},
          {"key", plain(C::h264, 6), true, false, true, F::h264, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperVideoDecoder decoder;
        EXPECT_TRUE(decoder.needsKeyframe());
        EXPECT_FALSE(decoder.format());
        EXPECT_FALSE(decoder.codec());
        EXPECT_FALSE(decoder.hasSession());
        std::optional<HelperVideoDecoder::Format> before;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.what);
            // Taken before the action so that the row states only the sessions this step made.
            const auto sessions = decoder.sessionsCreated();
            bool picture = false;
            s.act(decoder, picture);
            EXPECT_EQ(picture, s.picture);
            EXPECT_EQ(decoder.needsKeyframe(), s.needsKeyframe);
            EXPECT_EQ(decoder.hasSession(), s.session);
            EXPECT_EQ(int(decoder.sessionsCreated() - sessions), s.newSessions);
            switch (s.format) {
            case F::none:
                EXPECT_FALSE(decoder.format());
                EXPECT_FALSE(decoder.codec());
                break;
            case F::h264:
            case F::hevc: {
                const C codec = s.format == F::hevc ? C::hevc : C::h264;
                // An ASSERT, because the lines below read through the optional.
                ASSERT_TRUE(decoder.format());
                EXPECT_EQ(decoder.codec(), codec);
                EXPECT_EQ(decoder.format()->codec, codec);
                // The sets of the stream's key frames, in their order.
                EXPECT_EQ(decoder.format()->parameterSets, frameOf(codec, 0).parameterSets);
                break;
            }
            case F::unchanged:
                // Empty on the first step of a case, where there is nothing to compare with; the
                // garbage SPS case gets here and only has to show that a format was kept.
                if (before) {
                    EXPECT_EQ(decoder.format(), before);
                } else {
                    EXPECT_TRUE(decoder.format());
                }
                break;
            }
            // Updated after the checks, so that the next step sees the state this one left.
            before = decoder.format();
        }
    }
}

namespace {

// Bits of a unit's payload with emulation prevention removed, and the way back.
std::vector<bool> payloadBits(const Bytes& unit, std::size_t header) {
    std::vector<bool> bits;
    int zeros = 0;
    for (std::size_t i = header; i < unit.size(); ++i) {
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        for (int b = 7; b >= 0; --b) bits.push_back((unit[i] >> b) & 1);
    }
    return bits;
}

Bytes unitOf(const Bytes& unit, std::size_t header, const std::vector<bool>& bits) {
    Bytes out(unit.begin(), unit.begin() + std::ptrdiff_t(header));
    int zeros = 0;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t byte = 0;
        // A last group of fewer than eight bits is filled up with zeros, which is the padding
        // expected after the stop bit.
        for (std::size_t b = 0; b < 8; ++b) byte = std::uint8_t(byte << 1 | (i + b < bits.size() && bits[i + b]));
        // Puts the extra 3 back wherever two zeros would be followed by a byte of 3 or less: 00 00
        // 01 becomes 00 00 03 01. The count restarts there, and the byte itself is then counted as
        // usual.
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

// Reads fields in order from a bit list it only refers to, so the list must outlive it. Reading
// past the end throws through at().
struct BitCursor {
    const std::vector<bool>& bits;
    std::size_t at = 0;
    unsigned u(int n) {
        unsigned v = 0;
        while (n--) v = v << 1 | unsigned(bits.at(at++));
        return v;
    }
    // Unsigned Exp-Golomb: n zeros, a one, then n more bits. The bit 1 gives 0, 010 gives 1, and
    // 00101 gives 3 + 1 = 4.
    unsigned ue() {
        int zeros = 0;
        while (!bits.at(at++)) ++zeros;
        return (1u << zeros) - 1 + u(zeros);
    }
};

} // namespace

TEST(VideoDecoder, ADamagedStreamAskingForRiceAdaptationAcrossRowsNeverCrashes) {
    // Seen as a null read inside libavcodec: an SPS that turns on persistent Rice adaptation, a
    // PPS with wavefront rows and a slice without entry points reach, at the second row, worker
    // state that slice threads have not made yet. Made here from a peer stream without wavefronts.
    const auto& stream = peer(HelperVideoCodec::hevc, ":wpp=0");
    ASSERT_EQ(stream.frames.size(), std::size_t(frameCount)) << "the ffmpeg command did not make the stream";
    // A copy, since the stream is cached and its clean frame 6 is needed at the end.
    HelperVideoFrame damaged = stream.frames[0];
    // VPS, SPS and PPS in that order, which the indexes 1 and 2 below rely on.
    ASSERT_EQ(damaged.parameterSets.size(), 3u);
    // The PPS's entropy_coding_sync_enabled_flag, turned on.
    Bytes& pps = damaged.parameterSets[2];
    auto bits = payloadBits(pps, 2);
    BitCursor c{bits};
    // Up to it (signed values skipped as unsigned ones: same length): ids, dependent slices,
    // output flag, extra header bits, sign hiding, cabac init, reference counts, initial QP,
    // constrained intra, transform skip; the QP delta depth; chroma offsets and four flags.
    for (int n : {0, 0, 1, 1, 3, 1, 1, 0, 0, 0, 1, 1}) n ? c.u(n) : c.ue();
    // The depth is present only when the flag before it is set, so reading it unconditionally
    // would shift every later field.
    if (c.u(1)) c.ue();
    for (int n : {0, 0, 1, 1, 1, 1}) n ? c.u(n) : c.ue();
    ASSERT_EQ(c.u(1), 0u) << "tiles";
    ASSERT_EQ(bits.at(c.at), false) << "wavefronts already";
    // One bit changes in place, so the fields after it keep their positions. The unit is still
    // rebuilt from its bits, because the new byte may need or lose an emulation prevention byte.
    bits[c.at] = true;
    pps = unitOf(pps, 2, bits);
    // The SPS's last flag (no extensions) replaced by a range extension with only persistent
    // Rice adaptation on.
    Bytes& sps = damaged.parameterSets[1];
    // The list is reused for the SPS, so the cursor over it has no meaning from here on.
    bits = payloadBits(sps, 2);
    while (!bits.back()) bits.pop_back();
    bits.pop_back(); // the stop bit
    // With the stop bit gone, the last bit is the extension flag; it must be 0, or extension data
    // would stand here instead.
    ASSERT_FALSE(bits.back()) << "extensions already";
    bits.pop_back();
    // Nine bits announce the extensions, with only the range one present, and nine more are its
    // flags, of which the eighth is persistent Rice adaptation. unitOf pads the rest of the last
    // byte.
    for (bool b : {1, 1, 0, 0, 0, 0, 0, 0, 0, /* range: */ 0, 0, 0, 0, 0, 0, 0, 1, 0, /* stop: */ 1}) bits.push_back(b);
    sps = unitOf(sps, 2, bits);

    HelperVideoDecoder decoder;
    decoder.decode(damaged); // whatever it gives, it must not crash
    // Frame 6 brings its own undamaged parameter sets, so it must decode whatever state the
    // damaged frame left.
    EXPECT_TRUE(decoder.decode(stream.frames[6])) << "a clean key frame brings the decoder back";
}
