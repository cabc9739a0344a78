#include "core/transport/HelperConnection.hpp"
#include "core/video/NalUnits.hpp"
#include "core/video/PixelBuffer.hpp"
#include "helper/server/ClientSession.hpp"
#include "helper/server/tests/PausingProxy.hpp"
#include "helper/server/tests/SessionHarness.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// Whether two decoded pictures differ anywhere in their luma plane.
bool differ(const PixelBufferRef& a, const PixelBufferRef& b) {
    if (!a || !b || a->width() != b->width() || a->height() != b->height()) return true;
    for (int y = 0; y < a->height(); ++y)
        if (std::memcmp(a->plane(0) + y * a->stride(0), b->plane(0) + y * b->stride(0), std::size_t(a->width())) != 0)
            return true;
    return false;
}

std::shared_ptr<PixelBuffer> picture(int width = 64, int height = 36) {
    return std::make_shared<PixelBuffer>(PixelFormat::i420, width, height);
}

} // namespace

TEST(Streaming, TheWholePathDecodesTheMovingTestPattern) {
    for (auto codec : {HelperVideoCodec::h264, HelperVideoCodec::hevc}) {
        SCOPED_TRACE(std::string(caseName(codec)));
        Harness h;
        h.start();
        auto c = h.controller(TestController::defaultHello(6, {codec}));
        ASSERT_TRUE(c->waitFor([](const auto& s) { return s.decoded >= 3; }));
        const auto early = c->state().lastPicture;
        ASSERT_TRUE(c->waitFor([&](const auto& s) { return s.decoded >= 20 && differ(early, s.lastPicture); }));
        const auto s = c->state();
        EXPECT_EQ(s.hellos.front().codec, codec);
        EXPECT_EQ(s.hellos.front().capture, "synthetic");
        ASSERT_FALSE(s.videos.empty());
        EXPECT_TRUE(s.videos.front().isKeyframe);
        for (std::size_t i = 0; i < s.videos.size(); ++i) {
            EXPECT_EQ(s.videos[i].frameNumber, i + 1);
            EXPECT_EQ(s.videos[i].codec, codec);
            EXPECT_EQ(s.videos[i].width, 640u);
        }
        EXPECT_EQ(s.lastPicture->width(), 640);
        EXPECT_EQ(s.lastPicture->height(), 360);
    }
}

TEST(Streaming, FrameNumbersContinueAcrossConfigureAndEveryRestartSaysHello) {
    Harness h;
    h.start();
    auto c = h.controller();
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.decoded >= 5; }));
    c->send(HelperMessage{HelperMessage::Configure{320, 0, 30}});
    ASSERT_TRUE(c->waitFor([](const auto& s) {
        return s.hellos.size() == 2 && !s.videos.empty() && s.videos.back().width == 320 && s.decoded >= 10;
    }));
    const auto s = c->state();
    EXPECT_EQ(s.hellos[1].videoWidth, 320u);
    EXPECT_EQ(s.hellos[1].videoHeight, 180u);
    for (std::size_t i = 1; i < s.videos.size(); ++i) EXPECT_EQ(s.videos[i].frameNumber, s.videos[i - 1].frameNumber + 1);
    // The first picture of the new stream is a key frame the decoder starts from.
    for (std::size_t i = 1; i < s.videos.size(); ++i)
        if (s.videos[i].width != s.videos[i - 1].width) {
            EXPECT_TRUE(s.videos[i].isKeyframe);
            EXPECT_TRUE(s.videos[i].decoded);
        }
    EXPECT_EQ(s.lastPicture->width(), 320);
}

TEST(Streaming, StatisticsComeAboutEverySecond) {
    Harness h;
    h.start();
    auto c = h.controller();
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.statsTimes.size() >= 4; }));
    const auto s = c->state();
    // Four statistics seconds span at least three seconds of ticks (never one per tick).
    EXPECT_GE(s.statsTimes[3] - s.statsTimes[0], 2.5);
    const auto stats = s.all<HelperMessage::ServerStats>();
    EXPECT_GT(stats.back().fps, 0);
    EXPECT_GE(stats.back().bitrate, 2'000'000u);
    EXPECT_LE(stats.back().bitrate, 12'000'000u);
    ASSERT_TRUE(h.waitMade([](const auto& m) { return m.statuses.size() >= 3; }));
    EXPECT_GT(h.made.copy().statuses.back().fps, 0);
}

TEST(Streaming, AStillScreenIsReencodedOnceAfterHalfASecond) {
    Harness h;
    h.sources = Harness::Sources::fake;
    h.encoders = Harness::Encoders::fake;
    h.start();
    auto c = h.controller(TestController::defaultHello(), false);
    ASSERT_TRUE(h.waitMade([](const auto& m) { return !m.sources.empty() && !m.encoders.empty(); }));
    auto source = h.source(0);
    auto encoder = h.encoder(0);
    ASSERT_TRUE(eventually([&] { return source->started.load(); }));
    const auto frame = picture();
    source->emit(frame, 1.0);
    ASSERT_TRUE(encoder->state.waitFor([](const auto& s) { return s.submitted.size() == 1; }));
    // One re-send of the same picture once the screen has been still for half a second...
    ASSERT_TRUE(encoder->state.waitFor([](const auto& s) { return s.submitted.size() == 2; }));
    EXPECT_EQ(encoder->state.copy().submitted[1].frame, frame);
    // ...and no more until a new picture arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(encoder->state.copy().submitted.size(), 2u);
    source->emit(picture(), 2.0);
    EXPECT_TRUE(encoder->state.waitFor([](const auto& s) { return s.submitted.size() == 4; }));
    // Both re-sends are stamped later than what they re-send.
    const auto submitted = encoder->state.copy().submitted;
    EXPECT_GT(submitted[1].time, 1.0);
    EXPECT_TRUE(c->waitFor([](const auto& s) { return s.videos.size() >= 4; }));
}

TEST(Streaming, FramesRefusedForPendingCountAsDroppedOnlyBehindAFastEncoder) {
    // The held encoder keeps every picture pending until released.
    struct Case {
        const char* what;
        int frames;
        double pictureTime; // the encoder's own, against 1/60 s between frames
        bool expectDrop;
        std::size_t submitted, pending;
    };
    const Case cases[] = {
        {"two pending fit", 2, 0.004, false, 2, 2},
        {"a third finds two pending behind a fast encoder", 3, 0.004, true, 2, 2},
        // It takes the place of the one waiting: the newest is coded next.
        {"a third finds two pending behind an encoder slower than the frames", 3, 0.020, false, 3, 2},
    };
    const auto decreased = [](const Harness::Made& m) {
        for (std::size_t i = 1; i < m.statuses.size(); ++i)
            if (m.statuses[i].bitrate < m.statuses[i - 1].bitrate) return true;
        return false;
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Harness h;
        h.sources = Harness::Sources::fake;
        h.encoders = Harness::Encoders::fakeHeld;
        h.start();
        auto c = h.controller(TestController::defaultHello(), false);
        ASSERT_TRUE(h.waitMade([](const auto& m) { return !m.sources.empty() && !m.encoders.empty(); }));
        auto source = h.source(0);
        auto encoder = h.encoder(0);
        encoder->setPictureTime(k.pictureTime);
        ASSERT_TRUE(eventually([&] { return source->started.load(); }));
        for (int i = 0; i < k.frames; ++i) source->emit(picture(), 1.0 + i);
        // Captured pictures carry their own small times; still-screen re-sends are stamped now.
        std::size_t captured = 0;
        for (const auto& s : encoder->state.copy().submitted) captured += s.time < 100;
        EXPECT_EQ(captured, k.submitted);
        EXPECT_EQ(std::size_t(encoder->pending()), k.pending);
        // The statistics second adapts the local bitrate: down after a drop, else only up; a
        // lower rate would not make a slow encoder faster.
        if (k.expectDrop) {
            EXPECT_TRUE(h.waitMade(decreased));
        } else {
            ASSERT_TRUE(h.waitMade([](const auto& m) { return m.statuses.size() >= 3; }));
            EXPECT_FALSE(decreased(h.made.copy()));
            EXPECT_GE(h.made.copy().statuses.back().bitrate, 9'000'000);
        }
    }
}

TEST(Streaming, VideoIsFittedToTheDisplayAndTheLink) {
    struct Case {
        const char* what;
        bool viaRelay;
        Size display;
        std::uint32_t maxWidth, maxHeight;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"remote asks 3000x2000", true, {3840, 2160}, 3000, 2000, 1920, 1080},
        {"local asks 3000x2000", false, {3840, 2160}, 3000, 2000, 2560, 1440},
        {"width 0 means the cap", false, {3840, 2160}, 0, 0, 2560, 1440},
        {"height 0 limits nothing", false, {2880, 1800}, 1280, 0, 1280, 800},
        {"never scaled up", false, {1280, 720}, 2560, 1600, 1280, 720},
        {"height limit", true, {1920, 1080}, 0, 540, 960, 540},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Harness h;
        h.encoders = Harness::Encoders::fake;
        h.sources = Harness::Sources::fake;
        h.display = DisplayDescription{{0, 0}, k.display, k.display};
        h.start();
        auto c = h.controller(TestController::defaultHello(6, {HelperVideoCodec::h264}, k.maxWidth, k.maxHeight), false,
                              k.viaRelay ? h.server->relayTargetPort() : 0);
        ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
        const auto hello = c->state().hellos.front();
        EXPECT_EQ(hello.videoWidth, k.width);
        EXPECT_EQ(hello.videoHeight, k.height);
        EXPECT_EQ(hello.displayWidth, k.display.width);
        const auto settings = h.made.copy().encoderSettings.back();
        EXPECT_EQ(std::get<1>(settings), int(k.width));
        EXPECT_EQ(std::get<2>(settings), int(k.height));
    }
}

TEST(Streaming, AnHevcEncoderThatCannotBeMadeFallsBackToH264) {
    Harness h;
    h.encoders = Harness::Encoders::fake;
    h.failingCodecs = {HelperVideoCodec::hevc};
    h.start();
    auto c = h.controller(TestController::defaultHello(6, {HelperVideoCodec::hevc}), false);
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    EXPECT_EQ(c->state().hellos.front().codec, HelperVideoCodec::h264);
    // A configure keeps H.264.
    c->send(HelperMessage{HelperMessage::Configure{0, 0, 0}});
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 2; }));
    EXPECT_EQ(c->state().hellos[1].codec, HelperVideoCodec::h264);

    Harness none;
    none.encoders = Harness::Encoders::fake;
    none.failingCodecs = {HelperVideoCodec::hevc, HelperVideoCodec::h264};
    none.start();
    auto d = none.controller(TestController::defaultHello(6, {HelperVideoCodec::hevc}), false);
    ASSERT_TRUE(d->waitFor([](const auto& s) { return s.bye.has_value(); }));
    EXPECT_EQ(*d->state().bye, "Video encoder failed: no encoder for h264");
    EXPECT_TRUE(d->state().hellos.empty());
    EXPECT_TRUE(none.bigUI->state.waitFor([](const auto& s) { return s.restores == 1; }));
}

TEST(Streaming, AClientThatStopsReadingIsHeldToTheAllowanceAndRecovers) {
    Harness h;
    // Real test-pattern frames, each encoded into 100 kB, fill a stalled link within a second.
    h.encoders = Harness::Encoders::fake;
    h.fakeOutputBytes = 100'000;
    h.start();
    PausingProxy proxy(h.port);
    auto c = h.controller(TestController::defaultHello(), false, proxy.port());
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.videos.size() >= 10; }));
    auto session = h.server->currentSession();
    ASSERT_TRUE(session);
    auto connection = session->connection();

    const auto published = h.made.copy().statuses.size();
    proxy.pause(true);
    // Within a few seconds the link is full: frames stop going out and are dropped at the source.
    ASSERT_TRUE(h.waitMade([&](const auto& m) { return m.statuses.size() > published && m.statuses.back().fps < 1; }));
    std::int64_t most = 0;
    for (int i = 0; i < 100; ++i) {
        most = std::max(most, connection->bytesInFlight());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The allowance (150 kB on a local link up to 12 Mbit/s) plus the one picture admitted at its
    // edge and the small control messages sent past it.
    EXPECT_GT(most, 100'000);
    EXPECT_LT(most, 400'000);

    const auto before = c->state().videos.size();
    proxy.pause(false);
    EXPECT_TRUE(c->waitFor([&](const auto& s) { return s.videos.size() >= before + 30; }));
    EXPECT_FALSE(c->state().closed);
}

TEST(Streaming, RapidRestartsWhileFramesFlowKeepTheStreamWhole) {
    Harness h;
    h.start();
    auto c = h.controller();
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.decoded >= 3; }));
    // Restarts, key-frame requests and link reports racing the capture and encoder threads.
    const std::uint32_t widths[] = {320, 640, 480, 0, 160};
    for (int i = 0; i < 25; ++i) {
        c->send(HelperMessage{HelperMessage::Configure{widths[i % 5], 0, std::uint8_t(i % 2 ? 30 : 0)}});
        c->send(HelperMessage{HelperMessage::RequestKeyframe{}});
        if (i == 12) c->send(HelperMessage{HelperMessage::LinkReport{40, true}});
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 * 10));
    }
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == 26; }));
    const auto settled = c->state().decoded;
    ASSERT_TRUE(c->waitFor([&](const auto& s) { return s.decoded >= settled + 10; }));
    const auto s = c->state();
    for (std::size_t i = 1; i < s.videos.size(); ++i) EXPECT_EQ(s.videos[i].frameNumber, s.videos[i - 1].frameNumber + 1);
    // The last stream is 160 wide: every picture after its hello has that size.
    EXPECT_EQ(s.hellos.back().videoWidth, 160u);
    EXPECT_EQ(s.lastPicture->width(), 160);
}

namespace {

// Whether a NAL unit's header is one the codec's encoder writes. The two header layouts never
// match the same unit: an H.264 slice has an odd first byte, an HEVC unit an even one followed
// by 0x01 (layer 0, temporal id 0).
bool unitOf(HelperVideoCodec codec, NalUnits::Unit unit) {
    if (unit.empty()) return false;
    if (codec == HelperVideoCodec::h264) {
        const int type = unit[0] & 0x1F;
        return (unit[0] & 0x80) == 0 && (type == 1 || type == 5 || unit[0] == 0x06 || unit[0] == 0x09);
    }
    const int type = (unit[0] >> 1) & 0x3F;
    return unit.size() >= 2 && (unit[0] & 0x81) == 0 && unit[1] == 0x01 &&
           (type <= 9 || (type >= 16 && type <= 21) || (type >= 32 && type <= 40));
}

} // namespace

// A controller that switches codec by new hellos while pictures flow: every video message's NAL
// units belong to the codec it is labelled with, never to the stream it replaced.
TEST(Streaming, CodecSwitchesByHelloNeverMislabelAPicture) {
    Harness h;
    h.start();
    auto c = h.controller(HelperClientHello{6, "switcher", {HelperVideoCodec::h264}, 320, 0}, false);
    ASSERT_TRUE(c->waitFor([](const auto& s) { return !s.videos.empty(); }));
    constexpr int hellos = 80;
    for (int i = 0; i < hellos; ++i) {
        const auto codec = i % 2 ? HelperVideoCodec::h264 : HelperVideoCodec::hevc;
        c->send(HelperMessage{HelperMessage::ClientHello{HelperClientHello{6, "switcher", {codec}, 320, 0}}});
        if (i == hellos / 2) {
            // At least one HEVC stream lives long enough to send pictures.
            ASSERT_TRUE(c->waitFor([](const auto& s) {
                return !s.videos.empty() && s.videos.back().codec == HelperVideoCodec::hevc;
            }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 8));
    }
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.size() == hellos + 1; }));
    const auto settled = c->state().videos.size();
    ASSERT_TRUE(c->waitFor([&](const auto& s) { return s.videos.size() >= settled + 5; }));
    const auto s = c->state();
    std::size_t byCodec[2] = {0, 0}, mislabelled = 0;
    for (const auto& v : s.videos) {
        const auto units = NalUnits::splitLengthPrefixed(v.data);
        ASSERT_TRUE(units.has_value()) << "frame " << v.frameNumber;
        ++byCodec[v.codec == HelperVideoCodec::hevc];
        for (const auto& unit : *units)
            if (!unitOf(v.codec, unit)) {
                ++mislabelled;
                break;
            }
    }
    EXPECT_EQ(mislabelled, 0u) << "of " << s.videos.size();
    EXPECT_GT(byCodec[0], 0u);
    EXPECT_GT(byCodec[1], 0u);
    EXPECT_EQ(s.hellos.back().codec, HelperVideoCodec::h264);
}

// The first codec of the hello's list is the stream's; an empty list means H.264.
TEST(Streaming, TheHellosFirstCodecIsStreamed) {
    struct Case {
        std::vector<HelperVideoCodec> offered;
        HelperVideoCodec streamed;
        const char* shown;
    };
    using C = HelperVideoCodec;
    const Case cases[] = {
        {{C::hevc, C::h264}, C::hevc, "HEVC"},
        {{C::h264, C::hevc}, C::h264, "H.264"},
        {{C::hevc}, C::hevc, "HEVC"},
        {{}, C::h264, "H.264"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.shown);
        FakeSession t;
        t.h.start();
        t.connect(TestController::defaultHello(6, k.offered));
        ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
        EXPECT_EQ(t.c->state().hellos.front().codec, k.streamed);
        ASSERT_TRUE(t.h.waitMade([](const auto& m) { return !m.sources.empty() && !m.statuses.empty(); }));
        EXPECT_EQ(std::get<0>(t.h.made.copy().encoderSettings.back()), k.streamed);
        EXPECT_EQ(t.h.made.copy().statuses.back().codec, k.shown);

        // Video messages carry the stream's codec and size, numbered from 1.
        auto source = t.h.source(0);
        ASSERT_TRUE(eventually([&] { return source->started.load(); }));
        source->emit(std::make_shared<PixelBuffer>(PixelFormat::i420, 64, 36), 1.0);
        ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.videos.empty(); }));
        const auto video = t.c->state().videos.front();
        EXPECT_EQ(video.codec, k.streamed);
        EXPECT_EQ(video.frameNumber, 1u);
        EXPECT_EQ(video.width, 640u);
        EXPECT_EQ(video.height, 360u);
        EXPECT_TRUE(video.isKeyframe);
    }
}

// Every fourth 0.25 s tick sends serverStats; with no frames and no drops the bitrate climbs by
// the profile's step each second, and the status published with it shows the same figures.
TEST(Streaming, ServerStatsClimbTheProfileAndMatchTheStatus) {
    struct Case {
        const char* what;
        bool viaRelay;
        std::vector<std::uint32_t> bitrates;
        const char* link;
    };
    const Case cases[] = {
        {"local", false, {9'000'000, 10'000'000, 11'000'000}, "local"},
        {"remote", true, {2'800'000, 3'100'000, 3'400'000}, "remote"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        FakeSession t;
        t.h.start();
        t.connect(TestController::defaultHello(), k.viaRelay);
        ASSERT_TRUE(t.c->waitFor([](const auto& s) { return s.template all<HelperMessage::ServerStats>().size() >= 3; }));
        const auto stats = t.c->state().all<HelperMessage::ServerStats>();
        for (std::size_t i = 0; i < k.bitrates.size(); ++i) {
            EXPECT_EQ(stats[i].bitrate, k.bitrates[i]) << i;
            EXPECT_EQ(stats[i].fps, 0.0f);
            EXPECT_EQ(stats[i].encodeMs, 4.0f); // the fake encoder's last duration, 4 ms
        }
        // The new bitrate reached the encoder.
        ASSERT_TRUE(t.h.waitMade([](const auto& m) {
            int fromTicks = 0;
            for (const auto& s : m.statuses) fromTicks += s.encodeMs == 4.0;
            return fromTicks >= 3;
        }));
        const auto bitrates = t.h.encoder(0)->state.copy().bitrates;
        EXPECT_NE(std::find(bitrates.begin(), bitrates.end(), int(k.bitrates[0])), bitrates.end());

        std::vector<HelperServer::Status> fromTicks;
        const auto m = t.h.made.copy();
        for (const auto& s : m.statuses)
            if (s.encodeMs == 4.0) fromTicks.push_back(s);
        // The status of the announcement comes first, with no frames and no encode time yet.
        EXPECT_EQ(m.statuses.front().fps, 0);
        EXPECT_EQ(m.statuses.front().encodeMs, 0);
        for (std::size_t i = 0; i < k.bitrates.size(); ++i) {
            const auto& s = fromTicks.at(i);
            EXPECT_EQ(s.bitrate, std::int64_t(k.bitrates[i]));
            EXPECT_EQ(s.fps, 0);
            EXPECT_EQ(s.clientName, std::optional<std::string>("Test iPad"));
            EXPECT_EQ(s.capture, "synthetic");
            EXPECT_EQ(s.codec, "H.264");
            EXPECT_EQ(s.videoSize, "640\xC3\x97" "360");
            EXPECT_EQ(s.link, k.link);
            EXPECT_FALSE(s.rttMs);
        }
    }
}

// The hello tells the display in points; the video is fitted to its pixels; input is mapped
// between the two.
TEST(Streaming, VideoPixelsAreMappedToDisplayPoints) {
    FakeSession t;
    t.h.display = DisplayDescription{{100, 50}, {1440, 900}, {2880, 1800}};
    t.h.start();
    t.connect(TestController::defaultHello(6, {HelperVideoCodec::h264}, 1280, 0));
    ASSERT_TRUE(t.c->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    const auto hello = t.c->state().hellos.front();
    EXPECT_EQ(hello.displayWidth, 1440);
    EXPECT_EQ(hello.displayHeight, 900);
    EXPECT_EQ(hello.videoWidth, 1280u);
    EXPECT_EQ(hello.videoHeight, 800u);
    ASSERT_TRUE(t.h.waitMade([](const auto& m) { return !m.injectors.empty(); }));
    const auto mappings = t.h.made.copy().injectors[0]->state.copy().mappings;
    ASSERT_FALSE(mappings.empty());
    EXPECT_EQ(mappings.back(), (HelperDisplayMapping{{1280, 800}, {100, 50}, {1440, 900}}));
    EXPECT_EQ(t.h.made.copy().statuses.front().videoSize, "1280\xC3\x97" "800");
}
