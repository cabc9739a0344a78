/*
 * Checks the figures behind a session's statistics: frame rate, bandwidth and latency, each on its
 * own and then combined in SessionStats. All times are plain numbers passed in by the caller, so
 * window edges can be hit exactly. The two windowed meters treat their edge differently: the frame
 * window leaves out an entry exactly one window old, the bandwidth window keeps it. Latency pairs
 * a marked send with the next answer, and SessionStats uses an arriving frame as that answer.
 */
#include "core/client/BandwidthMeter.hpp"
#include "core/client/LatencyEstimator.hpp"
#include "core/client/RollingFPS.hpp"
#include "core/client/SessionStats.hpp"
#include "core/client/StatsSnapshot.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

using namespace veltrik;

namespace {

constexpr double notNumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

} // namespace

TEST(RollingFPS, WindowEdgeExcludesAFrameExactlyOneWindowOld) {
    RollingFPS fps(1);
    for (int i = 1; i <= 10; ++i) fps.record(i / 10.0);
    // The rate is the number of frames later than now minus the window and not later than now,
    // divided by the window.
    EXPECT_EQ(fps.rate(1.0), 10);
    EXPECT_EQ(fps.rate(1.1), 9) << "the frame at 0.1 has left";
    EXPECT_EQ(fps.rate(0.5), 5) << "later frames are not counted";
    EXPECT_EQ(fps.rate(2.0), 0) << "the frame at 1.0 is exactly one window old";
    EXPECT_EQ(fps.timestamps.size(), 10u) << "rate does not prune";

    RollingFPS edge(2);
    // Recording prunes as well: at 3 the cutoff is 3 - 2 = 1, and the frame at 1 falls on it and
    // goes.
    for (double t : {1.0, 2.0, 3.0}) edge.record(t);
    EXPECT_EQ(edge.timestamps, (std::vector<double>{2.0, 3.0})) << "recording at 3 drops the frame at 1";
    edge.prune(4.0);
    EXPECT_EQ(edge.timestamps, (std::vector<double>{3.0}));
    edge.prune(notNumber);
    edge.prune(inf);
    edge.prune(-inf);
    EXPECT_EQ(edge.timestamps, (std::vector<double>{3.0})) << "a time that is not finite prunes nothing";
    edge.prune(10);
    EXPECT_TRUE(edge.timestamps.empty());

    for (double t : {notNumber, inf, -inf}) {
        edge.record(t);
        EXPECT_TRUE(edge.timestamps.empty()) << t;
    }
    edge.record(5);
    for (double t : {notNumber, inf, -inf}) EXPECT_EQ(edge.rate(t), 0) << t;

    for (double window : {0.0, -1.0, notNumber}) {
        RollingFPS none(window);
        none.record(1);
        EXPECT_TRUE(none.timestamps.empty()) << window;
        EXPECT_EQ(none.rate(1), 0) << window;
    }
    // An endless window would divide by infinity, so its rate is defined as 0.
    RollingFPS endless(inf);
    endless.record(1);
    EXPECT_EQ(endless.rate(1), 0);
}

TEST(BandwidthMeter, WindowEdgeKeepsASampleExactlyOneWindowOld) {
    BandwidthMeter meter(2);
    meter.record(1000, 1);
    meter.record(500, 2);
    meter.record(300, 3);
    EXPECT_EQ(meter.samples().size(), 3u) << "the sample at 1 is exactly one window old at 3";
    // 1000 + 500 + 300 = 1800 bytes over 2 seconds give 900. At 3.5 the cutoff is 1.5, which
    // leaves 800 bytes and a rate of 400.
    EXPECT_EQ(meter.rate(3), 900);
    EXPECT_EQ(meter.rate(3.5), 400);
    EXPECT_EQ(meter.rate(1.5), 500) << "later samples are not counted";
    meter.record(200, 4);
    // A Sample lists the time first and the bytes second, the reverse of the arguments to record.
    EXPECT_EQ(meter.samples(), (std::vector<BandwidthMeter::Sample>{{2, 500}, {3, 300}, {4, 200}}));

    meter.record(-1, 4);
    for (double t : {notNumber, inf, -inf}) {
        meter.record(10, t);
        meter.prune(t);
        EXPECT_EQ(meter.rate(t), 0) << t;
    }
    EXPECT_EQ(meter.samples().size(), 3u) << "no bad sample recorded, nothing pruned";
    meter.record(0, 4);
    EXPECT_EQ(meter.samples().size(), 4u) << "zero bytes count as a sample";
    // Together with the earlier samples this passes the 64-bit limit, so the sum must not be kept
    // in an int64. The expected rate is about 9.22e18 / 2 = 4.6e18.
    meter.record(std::numeric_limits<std::int64_t>::max(), 4);
    EXPECT_GT(meter.rate(4), 4e18);

    for (double window : {0.0, -2.0, notNumber}) {
        BandwidthMeter none(window);
        none.record(100, 1);
        EXPECT_TRUE(none.samples().empty()) << window;
        EXPECT_EQ(none.rate(1), 0) << window;
    }
}

// The first sample becomes the estimate as it is. Each later one is blended as alpha * sample + (1
// - alpha) * previous: 0.25 * 0.2 + 0.75 * 0.1 = 0.125.
TEST(LatencyEstimator, WeightedAverage) {
    struct Case {
        // Alpha is held between 0.0001 and 1. Zero, negative and NaN take the lower bound, so the
        // estimate still moves; above 1, the estimate simply equals the newest sample.
        double alpha;
        std::vector<double> samples;
        std::vector<double> estimates;
    } cases[] = {
        {0.25, {0.100, 0.200}, {0.100, 0.125}},
        {0, {0.100, 0.200}, {0.100, 0.200 * 0.0001 + 0.100 * (1 - 0.0001)}},
        {-1, {0.100, 0.200}, {0.100, 0.200 * 0.0001 + 0.100 * (1 - 0.0001)}},
        {notNumber, {0.100, 0.200}, {0.100, 0.200 * 0.0001 + 0.100 * (1 - 0.0001)}},
        {3, {0.100, 0.200, 0.050}, {0.100, 0.200, 0.050}},
        {inf, {0.100, 0.200}, {0.100, 0.200}},
        {1, {0.1, 0.0}, {0.1, 0.0}},
    };
    for (const auto& c : cases) {
        LatencyEstimator e(c.alpha);
        double t = 10;
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            e.markSent(t);
            const auto d = e.receive(t + c.samples[i]);
            ASSERT_TRUE(d) << c.alpha;
            EXPECT_NEAR(*d, c.samples[i], 1e-12);
            EXPECT_NEAR(*e.estimate, c.estimates[i], 1e-12) << "alpha " << c.alpha << " sample " << i;
            t += 1;
        }
    }
    EXPECT_EQ(LatencyEstimator(0).effectiveAlpha(), 0.0001);
    EXPECT_EQ(LatencyEstimator(0.5).effectiveAlpha(), 0.5);
    EXPECT_EQ(LatencyEstimator(7).effectiveAlpha(), 1);
}

TEST(LatencyEstimator, PendingSends) {
    LatencyEstimator e(0.5);
    EXPECT_EQ(e.receive(1), std::nullopt) << "nothing pending";
    EXPECT_EQ(e.estimate, std::nullopt);

    e.markSent(1);
    e.markSent(1.5);
    EXPECT_EQ(e.pendingSentAt, 1) << "a second mark keeps the first send";
    EXPECT_EQ(e.receive(notNumber), std::nullopt);
    EXPECT_EQ(e.receive(inf), std::nullopt);
    EXPECT_EQ(e.pendingSentAt, 1) << "an answer at a bad time leaves the send pending";
    // Written as 1.2 - 1 and not 0.2, because the comparison is exact and the subtraction is not
    // quite 0.2 in doubles.
    EXPECT_EQ(e.receive(1.2), std::optional(1.2 - 1));
    EXPECT_EQ(e.pendingSentAt, std::nullopt);

    e.markSent(5);
    // A negative delay is no sample, but unlike an answer at a bad time it does clear the pending
    // send.
    EXPECT_EQ(e.receive(4), std::nullopt) << "an answer before the send";
    EXPECT_EQ(e.pendingSentAt, std::nullopt);
    EXPECT_EQ(e.estimate, std::optional(1.2 - 1)) << "the estimate is left alone";

    for (double t : {notNumber, inf, -inf}) {
        e.markSent(t);
        EXPECT_EQ(e.pendingSentAt, std::nullopt) << t;
    }
    e.markSent(6);
    EXPECT_EQ(e.receive(6), std::optional(0.0)) << "a zero delay is a sample";
}

TEST(SessionStats, FeedsAllThreeAndSnapshots) {
    SessionStats stats(RollingFPS(1), LatencyEstimator(0.5), BandwidthMeter(1));
    EXPECT_EQ(stats.snapshot(0), (StatsSnapshot{0, std::nullopt, 0}));

    stats.markSent(0.95);
    // One call feeds all three parts: a frame at 1.0, 1000 bytes, and the answer to the send at
    // 0.95, giving a latency of 0.05.
    stats.frameReceived(1000, 1.0);
    stats.frameReceived(-1, 1.1);  // counts as a frame, not as bytes
    // Frames at a time that isn't finite leave no trace in either list.
    stats.frameReceived(500, notNumber);
    stats.frameReceived(500, inf);
    EXPECT_EQ(stats.fps.timestamps, (std::vector<double>{1.0, 1.1}));
    EXPECT_EQ(stats.bandwidth.samples(), (std::vector<BandwidthMeter::Sample>{{1.0, 1000}}));
    EXPECT_EQ(stats.latency.pendingSentAt, std::nullopt);
    const auto snap = stats.snapshot(1.5);
    EXPECT_EQ(snap.framesPerSecond, 2);
    ASSERT_TRUE(snap.latencySeconds);
    EXPECT_NEAR(*snap.latencySeconds, 0.05, 1e-12);
    EXPECT_EQ(snap.bytesPerSecond, 1000);

    stats.displayLatency = 0.3;
    EXPECT_EQ(stats.snapshot(1.5).latencySeconds, 0.3) << "the display figure wins over the estimate";
    // At 2.05 the cutoff is 1.05: the frame at 1.1 still counts, while the one at 1.0 and its
    // bytes are out.
    EXPECT_EQ(stats.snapshot(2.05), (StatsSnapshot{1, 0.3, 0}));
    EXPECT_EQ(stats.snapshot(2.2), (StatsSnapshot{0, 0.3, 0}));
    EXPECT_EQ(stats.snapshot(notNumber), (StatsSnapshot{0, 0.3, 0}));

    SessionStats copy = stats;
    EXPECT_EQ(copy, stats);
    // The copy must own its data; if the two shared state, they would stay equal after this call.
    copy.frameReceived(1, 1.2);
    EXPECT_NE(copy, stats);
}
