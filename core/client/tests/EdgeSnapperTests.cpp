/*
 * Tests a search that moves the pointer through probe points around an origin, watches for a hit
 * that arrives late, and then finds out which probe caused it. After a hit the snapper returns to
 * the origin, lets the feedback settle and tries the likely probes one at a time. Time is passed
 * into each step, so the tests script it exactly or let a simulated remote and a tick loop supply
 * it. A snapper keeps its state between steps, so the calls within a test depend on their order.
 */
#include "core/client/EdgeSnapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using namespace veltrik;
using Action = EdgeSnapper::Action;

namespace {

// Comparisons with this value are false, so a deadline built from it would never be reached by a
// plain "now >= deadline" check.
constexpr double notNumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The times in the tests below follow from these values: probes are at least 0.02 s apart, probing
// lasts up to 1 s, and the tail after it takes settle 0.1 + latency 0.05 = 0.15 s.
EdgeSnapConfiguration config(double radius, double ringStep) {
    return {radius, ringStep, /*probeInterval*/ 0.02, /*maxProbeDuration*/ 1.0, /*assumedLatency*/ 0.05,
            /*settle*/ 0.1, /*maxConfirmAttempts*/ 3, /*maxLatency*/ 0.1};
}

// The remote side: it reports whether the pointer position of one latency ago is on the target,
// as the controller sees it through the video stream.
struct Remote {
    double latency;
    std::function<bool(Point)> isTarget;
    Point initial;
    std::vector<std::pair<double, Point>> moves;

    // Replays the moves, which must be in time order, and keeps the last one old enough to be
    // seen. With a latency of 0.05, a move sent at 1.00 counts from 1.05; the tiny allowance
    // absorbs rounding at that boundary.
    bool hit(double now) const {
        Point p = initial;
        for (const auto& [t, q] : moves)
            if (t <= now - latency + 1e-9) p = q;
        return isTarget(p);
    }
};

struct Outcome {
    Action::Finish finish;
    std::vector<Point> moves;
};

// Ticks at the display's rate until the snapper finishes, doing what it says.
Outcome run(EdgeSnapper& snapper, Remote& remote, double start, double tick = 1.0 / 120) {
    Outcome out;
    // The cap, about 833 s of simulated time at the default tick, turns a snapper that never
    // finishes into a test failure instead of a hang.
    for (int i = 0; i < 100000; ++i) {
        const double now = start + i * tick;
        // The hit is taken before this tick's move is recorded, so a move cannot influence the
        // step that issued it.
        const auto action = snapper.step(now, remote.hit(now));
        if (const auto* m = std::get_if<Action::Move>(&action.value)) {
            remote.moves.push_back({now, m->point});
            out.moves.push_back(m->point);
        }
        if (const auto* f = std::get_if<Action::Finish>(&action.value)) {
            out.finish = *f;
            return out;
        }
    }
    ADD_FAILURE() << "never finished";
    return out;
}

} // namespace

// Axis rings come first, then the diagonal ones, which start at step + 1 and may reach 1.2 times
// the radius. For radius 10 and step 4 the diagonal 5 is 7.07 away and fits within 12, while 9 is
// 12.73 away and does not, leaving 8 + 4 = 12 points.
TEST(EdgeSnapConfiguration, ProbeOffsets) {
    EXPECT_EQ(config(10, 4).probeOffsets(), (std::vector<Point>{{4, 0}, {-4, 0}, {0, 4}, {0, -4}, {8, 0}, {-8, 0},
                                                                 {0, 8}, {0, -8}, {5, 5}, {-5, -5}, {5, -5}, {-5, 5}}));
    struct Case {
        double radius, step;
        std::size_t count;
    } cases[] = {
        {0, 4, 0},     {10, 0, 0},   {-10, 4, 0},   {10, -4, 0}, {notNumber, 4, 0}, {10, notNumber, 0}, {inf, 4, 0},
        {10, inf, 0},  {4, 4, 4},    {3.99, 4, 0}, {3.9995, 4, 4}, // axis rings reach radius + 0.001
        {12, 4, 20},   // axis 4, 8, 12; diagonal 5 (7.07 <= 14.4), 9 (12.73 <= 14.4)
        {1, 4, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config(c.radius, c.step).probeOffsets().size(), c.count) << c.radius << " / " << c.step;
    // Diagonal rings add the step each time: with 0.7 the seventh lies at 5.9 exactly, where
    // 1.7 + 6 × 0.7 would give 5.8999999999999995.
    std::vector<double> diagonals;
    // Axis points have one zero coordinate, so this picks exactly one point from each diagonal
    // ring, in ring order.
    for (const auto& p : config(30, 0.7).probeOffsets())
        if (p.x == p.y && p.x > 0) diagonals.push_back(p.x);
    ASSERT_GE(diagonals.size(), 9u);
    const double expected[] = {1.7, 2.4, 3.0999999999999996, 3.8, 4.5, 5.2, 5.9, 6.6000000000000005, 7.300000000000001};
    // Compared exactly on purpose: EXPECT_DOUBLE_EQ would accept the neighbouring value that
    // multiplying gives.
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(diagonals[i], expected[i]) << "ring " << i;
    // A step far below the radius still ends, however absurd.
    EXPECT_FALSE(config(1e12, 1e-9).probeOffsets().empty());
}

// The latency is held between 0.004 and 0.2, infinities included. The expected maxLatency values
// fit assumed x 1.6 + 0.025, held between 0.04 and 0.25: 0.05 gives 0.105 and 0.01 gives 0.041.
TEST(EdgeSnapConfiguration, Tuned) {
    const auto base = config(10, 4);
    struct Case {
        double latency, assumed, maxLatency;
    } cases[] = {{0.5, 0.2, 0.25}, {0, 0.004, 0.04}, {-1, 0.004, 0.04}, {0.05, 0.05, 0.105}, {0.2, 0.2, 0.25},
                 {0.01, 0.01, 0.041}, {inf, 0.2, 0.25}, {-inf, 0.004, 0.04}};
    for (const auto& c : cases) {
        const auto t = base.tuned(c.latency);
        EXPECT_DOUBLE_EQ(t.assumedLatency, c.assumed) << c.latency;
        EXPECT_DOUBLE_EQ(t.maxLatency, c.maxLatency) << c.latency;
        EXPECT_EQ(t.maxConfirmAttempts, 4);
        // Puts back the three tuned fields, so the comparison fails if tuning touched anything
        // else.
        auto kept = t;
        kept.assumedLatency = base.assumedLatency;
        kept.maxLatency = base.maxLatency;
        kept.maxConfirmAttempts = base.maxConfirmAttempts;
        EXPECT_EQ(kept, base) << "the other fields stay";
    }
    // Only a latency that is no number has no clamp.
    EXPECT_EQ(base.tuned(notNumber), base);
}

TEST(EdgeSnapper, ProbePointsAreClampedAndUnique) {
    // Coordinates are held to 0 to 99. From the corner, -4,0 collapses onto the origin and is
    // dropped, while 5,-5 becomes 5,0 and stays as a new point, so 7 of the 12 offsets remain.
    const EdgeSnapper corner({0, 0}, Size{100, 100}, config(10, 4), 0);
    EXPECT_EQ(corner.points(), (std::vector<Point>{{4, 0}, {0, 4}, {8, 0}, {0, 8}, {5, 5}, {5, 0}, {0, 5}}));
    const EdgeSnapper edge({99, 50}, Size{100, 100}, config(10, 4), 0);
    for (const auto p : edge.points()) EXPECT_LE(p.x, 99);
    // Bounds without a positive side clamp nothing.
    EXPECT_EQ(EdgeSnapper({0, 0}, Size{0, 100}, config(10, 4), 0).points().size(), 12u);
    EXPECT_EQ(EdgeSnapper({0, 0}, std::nullopt, config(10, 4), 0).points(), config(10, 4).probeOffsets());
}

TEST(EdgeSnapper, NoProbesFinishesAfterTheTail) {
    EdgeSnapper s({50, 50}, Size{100, 100}, config(0, 4), 1.0);
    EXPECT_TRUE(s.points().empty());
    EXPECT_EQ(s.step(1.0, false), Action::wait());
    EXPECT_EQ(s.step(1.1, true), Action::wait()) << "a hit with no probe sent is no hit";
    EXPECT_EQ(s.step(1.149, false), Action::wait()) << "tail: settle 0.1 + latency 0.05";
    EXPECT_EQ(s.step(1.151, false), Action::finish({50, 50}, false));
    EXPECT_TRUE(s.isFinished());
    // A finished snapper repeats its result whatever time or hit it is given.
    EXPECT_EQ(s.step(5, true), Action::finish({50, 50}, false));

    auto noLatency = config(0, 4);
    // A negative latency counts as zero and does not shorten the settle time.
    noLatency.assumedLatency = -1;
    EdgeSnapper t({1, 1}, std::nullopt, noLatency, 0);
    t.step(0, false);
    EXPECT_EQ(t.step(0.1, false), Action::finish({1, 1}, false)) << "the tail is the settle time alone";
}

TEST(EdgeSnapper, ProbingPace) {
    EdgeSnapper s({50, 50}, std::nullopt, config(10, 4), 0);
    EXPECT_EQ(s.step(0, true), Action::move({54, 50})) << "a hit before any probe is ignored";
    EXPECT_EQ(s.step(0.01, false), Action::wait());
    EXPECT_EQ(s.step(0.019, false), Action::wait());
    EXPECT_EQ(s.step(0.02, false), Action::move({46, 50}));
    EXPECT_EQ(s.step(notNumber, true), Action::wait()) << "a time that is no number is ignored";
    EXPECT_EQ(s.step(0.021, false), Action::wait());
    // The third probe was due at 0.04 and the tick came late. Only one probe is sent, and the time
    // recorded for it is the real one, which later matching against a hit depends on.
    EXPECT_EQ(s.step(0.05, false), Action::move({50, 54}));
    EXPECT_EQ(s.sentTimes(), (std::vector<double>{0, 0.02, 0.05}));
    // All probes sent, or the probing time up: the tail.
    EXPECT_EQ(s.step(1.0, false), Action::wait());
    EXPECT_EQ(s.step(1.149, false), Action::wait());
    EXPECT_EQ(s.step(1.151, false), Action::finish({50, 50}, false));
}

TEST(EdgeSnapper, TriesCandidatesBestFirst) {
    // Times are binary fractions, so the comparisons are exact.
    const auto cfg = [](std::int64_t attempts) {
        // Probes go out every 0.0625 s with an assumed latency of 0.125, a settle time of 0.1 and
        // a maxLatency of 0.25, which is also the wait after the return and after each candidate.
        return EdgeSnapConfiguration{10, 4, 0.0625, 10, 0.125, 0.1, attempts, 0.25};
    };
    const auto probe = [](EdgeSnapper& s) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(s.step(i * 0.0625, false), Action::move(s.points()[std::size_t(i)]));
        // The hit shows at 0.3125; the probe sent one assumed latency before is that of 0.1875.
        EXPECT_EQ(s.step(0.3125, true), Action::move({50, 50}));
        EXPECT_EQ(s.step(0.5, true), Action::wait()) << "the feedback settles for maxLatency";
    };

    // With three attempts: 3 (right on the guess), then 2 and 4 (equally far, in probe order);
    // 0 was sent too long before the hit to be a candidate.
    EdgeSnapper s({50, 50}, std::nullopt, cfg(3), 0);
    probe(s);
    // The return was at 0.3125, so the first candidate is due at 0.3125 + 0.25 = 0.5625, and the
    // next ones at 0.8125 and 1.0625.
    EXPECT_EQ(s.step(0.5625, false), Action::move(s.points()[3]));
    EXPECT_EQ(s.step(0.75, false), Action::wait());
    EXPECT_EQ(s.step(0.8125, false), Action::move(s.points()[2]));
    EXPECT_EQ(s.step(1.0625, false), Action::move(s.points()[4]));
    EXPECT_EQ(s.step(1.0625, true), Action::wait()) << "a hit in the tick of the move is the previous probe's";
    EXPECT_EQ(s.step(1.1875, true), Action::finish(s.points()[4], true));
    // The time from the confirming move to its hit, 1.1875 - 1.0625, not the assumed value.
    EXPECT_EQ(s.measuredLatency(), 0.125);
    EXPECT_TRUE(s.isFinished());

    EdgeSnapper all({50, 50}, std::nullopt, cfg(3), 0);
    probe(all);
    all.step(0.5625, false);
    all.step(0.8125, false);
    all.step(1.0625, false);
    // The last candidate also gets its full 0.25 s before the search gives up, and without a
    // confirmed probe there is no measured latency.
    EXPECT_EQ(all.step(1.3125, false), Action::finish({50, 50}, false)) << "all candidates tried";
    EXPECT_EQ(all.measuredLatency(), std::nullopt);

    EdgeSnapper one({50, 50}, std::nullopt, cfg(0), 0);
    probe(one);
    EXPECT_EQ(one.step(0.5625, false), Action::move(one.points()[3])) << "no attempts still tries one";
    EXPECT_EQ(one.step(0.8125, false), Action::finish({50, 50}, false));

    // The origin still hitting after the settle: found at the origin.
    EdgeSnapper o({50, 50}, std::nullopt, cfg(3), 0);
    o.step(0, false);
    o.step(0.0625, true);
    // The pointer has been back for 0.25 s, so a hit now can no longer come from the probe. The
    // target lies under the origin itself.
    EXPECT_EQ(o.step(0.3125, true), Action::finish({50, 50}, true));
    EXPECT_EQ(o.measuredLatency(), std::nullopt);

    // A hit in the tail goes back to the origin too.
    EdgeSnapper t({50, 50}, std::nullopt, EdgeSnapConfiguration{4, 4, 0.0625, 10, 0.125, 0.1, 3, 0.25}, 0);
    for (int i = 0; i < 4; ++i) t.step(i * 0.0625, false);
    EXPECT_EQ(t.step(0.25, false), Action::wait()) << "all four sent: the tail";
    // The tail lasts 0.1 + 0.125 = 0.225 s from 0.25, so this hit still falls inside it and starts
    // the confirmation.
    EXPECT_EQ(t.step(0.3125, true), Action::move({50, 50}));
}

TEST(EdgeSnapper, ConfirmsTheRightProbeOverALaggingLink) {
    struct Case {
        const char* name;
        double latency, assumed;
        Point target;
        bool found;
    } cases[] = {
        {"latency as assumed", 0.05, 0.05, {58, 50}, true},
        {"short link", 0.01, 0.01, {50, 46}, true},
        {"slow link", 0.15, 0.15, {55, 45}, true},
        {"latency above the assumed one", 0.08, 0.04, {42, 50}, true},
        {"a diagonal probe", 0.05, 0.05, {45, 55}, true},
        {"nothing there", 0.05, 0.05, {0, 0}, false},
    };
    for (const auto& c : cases) {
        // Tuning replaces the latency of 0 given here and sets maxLatency. In the row with 0.08
        // against an assumed 0.04 that gives 0.089, just enough for the true probe to remain a
        // candidate.
        auto cfg = EdgeSnapConfiguration{10, 4, 1.0 / 60, 2.0, 0, 0.1, 3, 0.1}.tuned(c.assumed);
        EdgeSnapper snapper({50, 50}, Size{200, 200}, cfg, 3.0);
        // The target is a single exact point, so a neighbouring probe cannot confirm by accident.
        // With a latency of 0.15 and a probe every 1/60 s, nine further probes can leave before
        // the first one shows.
        Remote remote{c.latency, [&](Point p) { return p == c.target; }, {50, 50}, {}};
        const auto outcome = run(snapper, remote, 3.0);
        EXPECT_EQ(outcome.finish.found, c.found) << c.name;
        const Point expected = c.found ? c.target : Point{50, 50};
        EXPECT_EQ(outcome.finish.point, expected) << c.name;
        if (c.found) {
            ASSERT_TRUE(snapper.measuredLatency()) << c.name;
            // Hits are seen only at ticks, so the measured value may be up to one tick too long:
            // 0.08 s is 9.6 ticks and shows at the tenth, 0.0833 s.
            EXPECT_NEAR(*snapper.measuredLatency(), c.latency, 1.0 / 120 + 1e-9) << c.name;
        }
        // Never a move to anywhere but the origin and the probe points.
        for (const auto p : outcome.moves)
            EXPECT_TRUE((p == Point{50, 50}) ||
                        std::find(snapper.points().begin(), snapper.points().end(), p) != snapper.points().end())
                << c.name;
    }
}

TEST(EdgeSnapper, BadTimingsNeverKeepItWaiting) {
    // Radius and step stay valid, so there are still 12 points to probe. Every timing is no number
    // and the attempts are negative, yet the search must end.
    const EdgeSnapConfiguration cfg{10, 4, notNumber, notNumber, notNumber, notNumber, -5, notNumber};
    EdgeSnapper snapper({50, 50}, std::nullopt, cfg, 0);
    Remote remote{0.05, [](Point p) { return p == Point{54, 50}; }, {50, 50}, {}};
    const auto outcome = run(snapper, remote, 0);
    EXPECT_TRUE(snapper.isFinished());
    // Leaves room for the 12 probes, a return and a few tries, but not for a second round of
    // probing.
    EXPECT_LT(outcome.moves.size(), 20u);

    // Here only the start time is bad. The search must still end, at the origin and without a
    // find.
    EdgeSnapper late({50, 50}, std::nullopt, config(10, 4), notNumber);
    Remote nothing{0.05, [](Point) { return false; }, {50, 50}, {}};
    EXPECT_EQ(run(late, nothing, 0).finish, (Action::Finish{{50, 50}, false}));
}
