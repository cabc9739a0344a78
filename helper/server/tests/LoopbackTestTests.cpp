/*
 * Tests the loopback measurement from both ends: how messages are gathered into Results, and how
 * Results become the printed report. The report tests fill Results by hand and compare whole lines
 * of text, so a change of wording, rounding or order shows. The handler tests push really encoded
 * frames through one decoder and read the counters, which for video move only while the measuring
 * flag is set. The rest covers the percentile rule, the failure line, the client's hello and the
 * limit on the measuring time.
 */
#include "helper/server/LoopbackTest.hpp"

#include "core/base/HostClock.hpp"
#include "core/video/HelperVideoDecoder.hpp"
#include "core/video/HelperVideoEncoder.hpp"
#include "core/video/tests/VideoTestSupport.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

using namespace veltrik;
using namespace veltrik::LoopbackTest;

namespace {

// Splits at line feeds. A closing line feed adds no empty entry, and an unfinished last line is
// marked, so "a\nb" gives "a" and "b<no line feed>" and cannot pass for a finished one.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The line of the report that starts with `prefix`, or "" when there is none.
std::string lineStarting(const std::string& report, const std::string& prefix) {
    for (const auto& line : lines(report))
        if (line.rfind(prefix, 0) == 0) return line;
    return {};
}

HelperServerHello hello(HelperVideoCodec codec = HelperVideoCodec::h264) {
    HelperServerHello h;
    h.protocolVersion = 6;
    h.macName = "desk";
    h.helperID = "loopback";
    // Both sides have a fraction so that the report's cut to whole points shows: 1470.9 prints as
    // 1470 and 956.5 as 956, where rounding would give 1471 for the width.
    h.displayWidth = 1470.9;
    h.displayHeight = 956.5;
    h.videoWidth = 2560;
    h.videoHeight = 1664;
    h.codec = codec;
    h.capture = "screen";
    return h;
}

} // namespace

// The index is p times (count - 1), cut to a whole number, with no interpolation between
// neighbours. For four values and p = 0.5 that is 1.5, so index 1.
TEST(LoopbackPercentile, PicksTheSortedElementAtTheTruncatedIndex) {
    struct Case {
        std::vector<double> values;
        double p;
        double expected;
    };
    const Case cases[] = {
        {{10, 20, 30, 40}, 0.5, 20},  // index 1: the lower middle of an even count
        {{10, 20, 30, 40}, 0.95, 30}, // index ⌊2.85⌋ = 2
        {{40, 10, 30, 20}, 0.5, 20},  // sorted first
        {{40, 10, 30, 20}, 1.0, 40},
        {{40, 10, 30, 20}, 0.0, 10},
        {{5, 1, 3}, 0.5, 3},
        {{7}, 0.5, 7},
        {{7}, 0.95, 7},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 0.95, 19}, // ⌊18.05⌋
    };
    for (const auto& c : cases) EXPECT_EQ(percentile(c.values, c.p), c.expected) << c.p;
    // An empty list has no element to pick. NaN equals nothing, itself included, so it needs isnan
    // and cannot be a row of the table.
    EXPECT_TRUE(std::isnan(percentile({}, 0.5)));
    EXPECT_TRUE(std::isnan(percentile({}, 0.95)));
}

TEST(LoopbackReport, PrintsEveryLineInItsFormat) {
    Results r;
    r.hello = hello();
    r.latencies = {0.010, 0.020, 0.030, 0.040};
    r.network = {0.001, 0.002, 0.003, 0.004};
    r.toSend = {0.008, 0.016, 0.024, 0.032};
    r.decodeTimes = {0.0021, 0.0024, 0.0026, 0.0030};
    r.decoded = 4;
    r.keyframes = 1;
    r.bytes = 250'000;
    // With two values the median index is 0.5 cut to 0, so the lower one is printed, 0.4 ms.
    r.rtts = {0.0004, 0.0006};
    // 59.75 and 3.25 are exact in binary and lie halfway between two printed values; the ties go
    // to the even digit, giving 59.8 and 3.2.
    r.stats = Results::Stats{59.75f, 8'000'000, 3.25f};
    r.cursorPositions = 12;
    r.cursorImages = 2;
    r.firstFrameAt = 100.0423;
    // The connection, then the start and the end of measuring. The first frame is timed from the
    // connection, 42.3 ms; the rates use the 2.0 s window, so 4 frames make 2.0 fps and 250,000
    // bytes make 1.00 Mbps.
    const Timing timing{100.0, 101.5, 103.5};

    const std::vector<std::string> expected = {
        "LOOPBACK RESULT",
        "capture: screen  codec: H.264  video: 2560x1664  display: 1470x956 pt",
        "first frame after connect: 42.3 ms",
        "decoded frames: 4 in 2.0 s = 2.0 fps (keyframes 1)",
        "capture->decoded latency ms: median 20.0  p95 30.0  max 40.0  min 10.0",
        "capture->send ms: median 16.0  p95 24.0",
        "send->received ms: median 2.0  p95 3.0",
        "decode ms: median 2.4  p95 2.6",
        "ping RTT ms: median 0.4",
        "video bitrate received: 1.00 Mbps",
        "helper stats: 59.8 fps sent, target 8.0 Mbps, encode 3.2 ms",
        "cursor messages: 12 positions, 2 images",
    };
    // Comparing the whole list also fixes the order of the lines and catches an extra one.
    EXPECT_EQ(lines(report(r, timing)), expected);
}

TEST(LoopbackReport, EdgeCasesOfTheFigures) {
    struct Case {
        const char* name;
        std::vector<double> latencies;
        bool stats;
        Timing timing;
        std::vector<std::string> expectedLines; // each must appear as a whole line
        std::vector<std::string> absentPrefixes;
    };
    const Case cases[] = {
        {"one value", {0.0123}, true, {0, 1, 2},
         {"capture->decoded latency ms: median 12.3  p95 12.3  max 12.3  min 12.3"}, {}},
        {"no values", {}, false, {0, 1, 2},
         {"capture->decoded latency ms: median nan  p95 nan  max nan  min nan", "capture->send ms: median nan  p95 nan",
          "send->received ms: median nan  p95 nan", "decode ms: median nan  p95 nan", "ping RTT ms: median nan", "first frame after connect: - ms",
          "decoded frames: 0 in 1.0 s = 0.0 fps (keyframes 0)", "video bitrate received: 0.00 Mbps",
          "cursor messages: 0 positions, 0 images"},
         {"helper stats"}},
        // A window of no length gives no rate rather than a division by zero.
        {"empty window", {0.005}, false, {5, 5, 5},
         {"decoded frames: 0 in 0.0 s = nan fps (keyframes 0)", "video bitrate received: nan Mbps"}, {"helper stats"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Results r;
        // HEVC here, so that the other spelling of the codec in the report is covered too.
        r.hello = hello(HelperVideoCodec::hevc);
        r.latencies = c.latencies;
        if (c.stats) r.stats = Results::Stats{};
        const auto text = report(r, c.timing);
        const auto all = lines(text);
        EXPECT_EQ(all.front(), "LOOPBACK RESULT");
        EXPECT_EQ(lineStarting(text, "capture: "), "capture: screen  codec: HEVC  video: 2560x1664  display: 1470x956 pt");
        // Matching whole entries keeps a line with extra text at its end from passing, as a search
        // in the full text would let it.
        for (const auto& line : c.expectedLines)
            EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line << "\n" << text;
        for (const auto& prefix : c.absentPrefixes) EXPECT_EQ(lineStarting(text, prefix), "") << prefix;
        // The stats line depends on whether stats arrived, not on their values: a default Stats
        // still prints it.
        EXPECT_EQ(lineStarting(text, "helper stats").empty(), !c.stats);
    }
}

TEST(LoopbackReport, NumbersIgnoreTheLocale) {
    Results r;
    r.hello = hello();
    r.latencies = {0.0125};
    r.rtts = {0.00151};
    r.bytes = 1'234'567;
    r.decoded = 1;
    r.stats = Results::Stats{30.5f, 2'500'000, 1.5f};
    const std::string before = report(r, {0, 1, 2});
    // Copied into a string because a later setlocale call may overwrite the text its returned
    // pointer refers to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is needed for this test";
    const std::string during = report(r, {0, 1, 2});
    // The locale belongs to the whole process, so it is put back before the checks and other tests
    // do not run with a decimal comma.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(during, before);
    // 1,234,567 bytes are 9,876,536 bits, received over a window of one second.
    EXPECT_EQ(lineStarting(during, "video bitrate"), "video bitrate received: 9.88 Mbps");
    EXPECT_EQ(lineStarting(during, "helper stats"), "helper stats: 30.5 fps sent, target 2.5 Mbps, encode 1.5 ms");
}

TEST(LoopbackReport, FailureLineNamesTheHelloAndEachField) {
    EXPECT_EQ(failureLine(std::nullopt), "LOOPBACK FAIL: no decoded frames (hello none)\n");
    auto h = hello(HelperVideoCodec::hevc);
    // A quote and a line feed inside a name must come out escaped, or the failure would spread
    // over two lines.
    h.macName = "a \"quoted\"\nname";
    const auto line = failureLine(h);
    EXPECT_EQ(line,
              "LOOPBACK FAIL: no decoded frames (hello HelperServerHello(protocolVersion: 6, macName: "
              "\"a \\\"quoted\\\"\\nname\", helperID: \"loopback\", displayWidth: 1470.9, displayHeight: 956.5, "
              "videoWidth: 2560, videoHeight: 1664, codec: hevc, capture: \"screen\"))\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
}

TEST(LoopbackReport, DisplaySidesThatNoIntegerHoldsStillPrint) {
    Results r;
    r.hello = hello();
    // Converting a double to an integer type that cannot hold it is undefined behaviour in C++, so
    // sides like these must be printed without that step.
    r.hello->displayWidth = std::numeric_limits<double>::infinity();
    r.hello->displayHeight = -1e300;
    EXPECT_EQ(lineStarting(report(r, {0, 1, 2}), "capture: "),
              "capture: screen  codec: H.264  video: 2560x1664  display: infx-1e+300 pt");
}

TEST(LoopbackHello, OffersOnlyTheChosenCodec) {
    for (auto codec : allHelperVideoCodecs) {
        HelperOptions options;
        options.codec = codec;
        const auto h = clientHello(options);
        EXPECT_EQ(h.protocolVersion, 6);
        EXPECT_EQ(h.deviceName, "Loopback test");
        EXPECT_EQ(h.codecs, std::vector<HelperVideoCodec>{codec});
        EXPECT_EQ(h.maxVideoWidth, 2560u);
        EXPECT_EQ(h.maxVideoHeight, 1600u);
    }
}

// Only the upper end is cut: a negative time passes through unchanged, while NaN, which no
// comparison can place, becomes 0.
TEST(LoopbackTiming, MeasuringTimeIsCutToABoundEveryClockHolds) {
    const std::pair<double, double> cases[] = {
        {10, 10}, {0, 0}, {-3, -3}, {2.5, 2.5}, {1e300, longestMeasuringSeconds},
        {std::numeric_limits<double>::infinity(), longestMeasuringSeconds}, {std::nan(""), 0},
    };
    for (auto [requested, used] : cases) EXPECT_EQ(measuringSeconds(requested), used) << requested;
    EXPECT_FALSE(macName().empty());
}

// The handler against real encoded frames.
class LoopbackHandler : public ::testing::Test {
protected:
    static constexpr int width = 320, height = 192;

    std::vector<HelperVideoFrame> encode(int count) {
        HelperVideoEncoder encoder(HelperVideoCodec::h264, width, height, 1'000'000, 60);
        auto outputs = veltrik::testing::encodeMoving(encoder, count, 1.0 / 60);
        std::vector<HelperVideoFrame> frames;
        for (const auto& out : outputs) frames.push_back(veltrik::testing::videoFrame(out, HelperVideoCodec::h264, width, height));
        return frames;
    }

    // Runs one message through the code under test with the fixture's own results and decoder, and
    // keeps whatever the handler wants to send in `sent` instead of a connection.
    void handle(HelperMessage message) {
        Results::handle(message, results, decoder, [this](const HelperMessage& m) { sent.push_back(m); });
    }
    // Stamps its own copy of the frame just before handling, as captured 5 ms ago and sent now.
    // This gives the latency a known lower bound of 5 ms.
    void handleVideo(HelperVideoFrame frame) {
        frame.captureTime = HostClock::now() - 0.005;
        frame.sendTime = HostClock::now();
        handle(HelperMessage{HelperMessage::Video{frame}});
    }
    std::size_t keyframeRequests() const {
        std::size_t n = 0;
        for (const auto& m : sent) n += std::holds_alternative<HelperMessage::RequestKeyframe>(m.value);
        return n;
    }

    Results results;
    // Keeps its state from one handled frame to the next, so the order in which a test feeds
    // frames matters.
    HelperVideoDecoder decoder;
    std::vector<HelperMessage> sent;
};

TEST_F(LoopbackHandler, CountsOnlyFramesDecodedWhileMeasuring) {
    const auto frames = encode(4);
    ASSERT_EQ(frames.size(), 4u);
    ASSERT_TRUE(frames[0].isKeyframe);
    ASSERT_FALSE(frames[1].isKeyframe);

    // Warm-up: decoded but not counted; the first frame's time is noted all the same.
    const double before = HostClock::now();
    handleVideo(frames[0]);
    ASSERT_TRUE(results.firstFrameAt.has_value());
    EXPECT_GE(*results.firstFrameAt, before);
    const double first = *results.firstFrameAt;
    EXPECT_EQ(results.decoded, 0);
    EXPECT_TRUE(results.latencies.empty());

    results.measuring = true;
    // These are not key frames; they decode only because the same decoder took frame 0 during the
    // warm-up.
    for (int i = 1; i < 4; ++i) handleVideo(frames[std::size_t(i)]);
    EXPECT_EQ(*results.firstFrameAt, first);
    EXPECT_EQ(results.decoded, 3);
    // The one key frame came before the window opened, so it is missing here although it was
    // decoded.
    EXPECT_EQ(results.keyframes, 0);
    std::int64_t bytes = 0;
    for (int i = 1; i < 4; ++i) bytes += std::int64_t(frames[std::size_t(i)].data.size());
    EXPECT_EQ(results.bytes, bytes);
    ASSERT_EQ(results.latencies.size(), 3u);
    ASSERT_EQ(results.network.size(), 3u);
    ASSERT_EQ(results.decodeTimes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(results.latencies[std::size_t(i)], 0.005);
        EXPECT_GE(results.network[std::size_t(i)], 0);
        EXPECT_GE(results.decodeTimes[std::size_t(i)], 0);
        // The latency runs from capture to the end of decoding and so contains the decode time.
        EXPECT_GE(results.latencies[std::size_t(i)], results.decodeTimes[std::size_t(i)]);
    }
    EXPECT_EQ(keyframeRequests(), 0u);

    results.measuring = false;
    handleVideo(frames[0]); // a key frame again, after the window: not counted
    EXPECT_EQ(results.decoded, 3);
}

TEST_F(LoopbackHandler, AsksForAKeyFrameWithEveryFrameItCannotDecode) {
    const auto frames = encode(3);
    results.measuring = true;
    // A stream joined after its key frame: nothing decodes, each frame asks again.
    handleVideo(frames[1]);
    handleVideo(frames[2]);
    EXPECT_EQ(keyframeRequests(), 2u);
    EXPECT_EQ(results.decoded, 0);
    EXPECT_TRUE(results.firstFrameAt.has_value()) << "a frame that did not decode still counts as the first";

    handleVideo(frames[0]);
    EXPECT_EQ(results.decoded, 1);
    EXPECT_EQ(results.keyframes, 1);

    // A corrupt picture resets the decoder, which then waits for a key frame.
    auto broken = frames[1];
    // Inverts everything after the first four bytes, keeping the frame's size.
    for (std::size_t i = 4; i < broken.data.size(); ++i) broken.data[i] = std::uint8_t(0xff - broken.data[i]);
    handleVideo(broken);
    handleVideo(frames[2]);
    // A lower bound: two requests came from the start of the test, and the broken frame and the
    // one after it must add at least one. Neither may count as decoded.
    EXPECT_GE(keyframeRequests(), 3u);
    EXPECT_EQ(results.decoded, 1);
}

TEST_F(LoopbackHandler, KeepsTheLatestHelloAndStatsAndCountsTheRest) {
    auto first = hello(), second = hello(HelperVideoCodec::hevc);
    second.capture = "synthetic";
    handle(HelperMessage{HelperMessage::ServerHello{first}});
    handle(HelperMessage{HelperMessage::ServerHello{second}});
    // The later hello replaces the earlier one whole, and the stats below behave the same way.
    EXPECT_EQ(results.hello, second);

    handle(HelperMessage{HelperMessage::ServerStats{30, 1'000'000, 2}});
    handle(HelperMessage{HelperMessage::ServerStats{60, 8'000'000, 4.5f}});
    EXPECT_EQ(results.stats, (Results::Stats{60, 8'000'000, 4.5f}));

    // Outside the measuring window too.
    handle(HelperMessage{HelperMessage::CursorPosition{1, 2, true}});
    handle(HelperMessage{HelperMessage::CursorPosition{3, 4, false}});
    handle(HelperMessage{HelperMessage::CursorImage{}});
    EXPECT_EQ(results.cursorPositions, 2);
    EXPECT_EQ(results.cursorImages, 1);

    // The pong hands back the time its ping was sent, and the round trip is the time passed since
    // then, so a ping dated 2 ms back must give at least that.
    const double sentAt = HostClock::now() - 0.002;
    handle(HelperMessage{HelperMessage::Pong{1, sentAt, 5}});
    ASSERT_EQ(results.rtts.size(), 1u);
    EXPECT_GE(results.rtts[0], 0.002);

    // Neither message is answered or counted: a ping from the other side gets no pong here.
    handle(HelperMessage{HelperMessage::Bye{"bye"}});
    handle(HelperMessage{HelperMessage::Ping{3, 1}});
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(results.decoded, 0);
    EXPECT_EQ(results.rtts.size(), 1u);
}
