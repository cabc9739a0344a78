/*
 * Pins down how a stream controller picks bitrate, frame rate, in-flight budget and send pacing
 * from dropped-frame counts and round-trip times. Most tests put a controller into a chosen state,
 * make one call and compare the public fields, so a table row reads as state before and state
 * after. Others run several calls in a row, because bitrate and round trips carry over from one
 * call to the next. The last test feeds seeded random reports and checks only the bounds. Rates
 * are in bits per second and round trips in milliseconds, while pacing takes seconds.
 */
#include "core/video/AdaptiveStreamController.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace veltrik;
using Controller = AdaptiveStreamController;
using Kind = HelperLinkKind;

namespace {

// The fields are written after construction, so nothing clamps or checks them and a test can start
// from states outside the profile. The frame rate is left at the kind's starting value.
Controller make(Kind kind, std::int64_t bitrate, std::optional<double> base = {}, std::optional<double> last = {}) {
    Controller c(kind);
    c.bitrate = bitrate;
    c.baseRTT = base;
    c.lastRTT = last;
    return c;
}

} // namespace

TEST(AdaptiveStreamController, Profiles) {
    // In order: starting bitrate, floor, ceiling, step up, and the factor applied on a decrease.
    // The outer parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(Controller::Profile::local, (Controller::Profile{8'000'000, 2'000'000, 12'000'000, 1'000'000, 0.75}));
    EXPECT_EQ(Controller::Profile::remote, (Controller::Profile{2'500'000, 400'000, 8'000'000, 300'000, 0.7}));
    struct Case { Kind kind; std::int64_t bitrate, fps; };
    for (const auto& c : {Case{Kind::local, 8'000'000, 60}, Case{Kind::remote, 2'500'000, 30}}) {
        const Controller controller(c.kind);
        EXPECT_EQ(controller, (make(c.kind, c.bitrate))) << caseName(c.kind);
        EXPECT_EQ(controller.bitrate, c.bitrate);
        EXPECT_EQ(controller.targetFPS, c.fps);
        EXPECT_EQ(controller.baseRTT, std::nullopt);
        EXPECT_EQ(controller.lastRTT, std::nullopt);
        // Compares addresses, so profile() has to return a reference to the shared constant and
        // not a copy.
        EXPECT_EQ(&controller.profile(), c.kind == Kind::local ? &Controller::Profile::local : &Controller::Profile::remote);
    }
}

// One step from a given state: (kind, bitrate, RTTs, dropped) -> (bitrate, frame rate).
TEST(AdaptiveStreamController, UpdateSteps) {
    struct Case {
        Kind kind;
        std::int64_t bitrate;
        std::optional<double> base, last;
        std::int64_t dropped;
        std::int64_t bitrateAfter, fpsAfter;
    };
    const std::optional<double> none;
    // The limits themselves are covered from both sides. With a 20 ms baseline, 70 ms still grows
    // and 120 ms still holds, since only values above them count. For 60 fps, 40 ms is already too
    // slow, and with no round trip measured even 8 M stays at 30.
    const Case cases[] = {
        // Local: drops take a quarter off down to 2 M; otherwise +1 M up to 12 M; always 60 fps.
        {Kind::local, 8'000'000, none, none, 0, 9'000'000, 60},
        {Kind::local, 11'500'000, none, none, 0, 12'000'000, 60},
        {Kind::local, 12'000'000, none, none, 0, 12'000'000, 60},
        {Kind::local, 12'000'000, none, none, 1, 9'000'000, 60},
        {Kind::local, 12'000'000, none, none, 50, 9'000'000, 60},
        {Kind::local, 2'500'000, none, none, 1, 2'000'000, 60},
        {Kind::local, 2'000'000, none, none, 1, 2'000'000, 60},
        {Kind::local, 2'000'002, none, none, 1, 2'000'000, 60},
        {Kind::local, 3'000'002, none, none, 1, 2'250'002, 60}, // 2,250,001.5 rounds away from zero
        {Kind::local, 8'000'000, 10.0, 500.0, 0, 9'000'000, 60}, // round trips play no part
        {Kind::local, 8'000'000, none, none, -1, 9'000'000, 60},
        // Remote drops: 30 % off, floor 400 k; the rate picks the frame-rate tier.
        {Kind::remote, 2'500'000, none, none, 1, 1'750'000, 30},
        {Kind::remote, 2'000'000, none, none, 1, 1'400'000, 20},
        {Kind::remote, 1'000'000, none, none, 1, 700'000, 15},
        {Kind::remote, 500'000, none, none, 1, 400'000, 15},
        {Kind::remote, 400'000, none, none, 1, 400'000, 15},
        {Kind::remote, 1'071'429, none, none, 1, 750'000, 15}, // 750,000.3
        {Kind::remote, 2'142'857, none, none, 1, 1'500'000, 30}, // 1,499,999.9 rounds up to the tier
        // Remote increases: +300 k up to 8 M; 60 fps only from 6 M and below 40 ms.
        {Kind::remote, 2'500'000, none, none, 0, 2'800'000, 30},
        {Kind::remote, 7'900'000, none, none, 0, 8'000'000, 30},
        {Kind::remote, 7'900'000, 30.0, 30.0, 0, 8'000'000, 60},
        {Kind::remote, 7'900'000, 30.0, 45.0, 0, 8'000'000, 30},
        {Kind::remote, 7'900'000, 30.0, 40.0, 0, 8'000'000, 30},
        {Kind::remote, 5'600'000, 30.0, 30.0, 0, 5'900'000, 30},
        {Kind::remote, 5'700'000, 30.0, 30.0, 0, 6'000'000, 60},
        {Kind::remote, 8'000'000, 30.0, 30.0, 0, 8'000'000, 60},
        {Kind::remote, 400'000, none, none, 0, 700'000, 15},
        {Kind::remote, 1'200'000, none, none, 0, 1'500'000, 30},
        {Kind::remote, 1'100'000, none, none, 0, 1'400'000, 20},
        {Kind::remote, 700'000, none, none, 0, 1'000'000, 20},
        {Kind::remote, 499'999, none, none, 0, 799'999, 15},
        // Remote with a baseline of 20 ms: hold above 70, decrease above 120, even without drops.
        {Kind::remote, 2'000'000, 20.0, 60.0, 0, 2'300'000, 30},
        {Kind::remote, 2'000'000, 20.0, 70.0, 0, 2'300'000, 30},
        {Kind::remote, 2'000'000, 20.0, 100.0, 0, 2'000'000, 30},
        {Kind::remote, 2'000'000, 20.0, 120.0, 0, 2'000'000, 30},
        {Kind::remote, 2'000'000, 20.0, 130.0, 0, 1'400'000, 20},
        {Kind::remote, 6'500'000, 20.0, 100.0, 0, 6'500'000, 30}, // held, and 100 ms is too slow for 60
        {Kind::remote, 1'000'000, 20.0, 100.0, 0, 1'000'000, 20},
        // A last value with no baseline yet (or the reverse) counts as no round trip.
        {Kind::remote, 2'000'000, none, 500.0, 0, 2'300'000, 30},
        {Kind::remote, 2'000'000, 20.0, none, 0, 2'300'000, 30},
    };
    for (const auto& c : cases) {
        Controller controller = make(c.kind, c.bitrate, c.base, c.last);
        // The controller enters with its kind's starting frame rate, so the rate checked below
        // comes from this call. Even a held bitrate picks its tier anew: remote 1 M at 100 ms goes
        // from 30 to 20 fps.
        controller.update(30, c.dropped);
        EXPECT_EQ(controller.bitrate, c.bitrateAfter) << caseName(c.kind) << " " << c.bitrate << " dropped " << c.dropped;
        EXPECT_EQ(controller.targetFPS, c.fpsAfter) << caseName(c.kind) << " " << c.bitrate << " dropped " << c.dropped;
        // A step reads the round trips but must leave them as they were.
        EXPECT_EQ(controller.baseRTT, c.base);
        EXPECT_EQ(controller.lastRTT, c.last);
    }
}

TEST(AdaptiveStreamController, Sequences) {
    Controller local(Kind::local);
    // Four steps of 1 M take the starting 8 M exactly to the 12 M ceiling; the fifth, below, must
    // not pass it.
    for (int i = 0; i < 4; ++i) local.update(60, 0);
    EXPECT_EQ(local.bitrate, 12'000'000);
    local.update(60, 0);
    EXPECT_EQ(local.bitrate, 12'000'000);
    // Three drops in one report cost one decrease, 12 M × 0.75 = 9 M, not three.
    local.update(60, 3);
    EXPECT_EQ(local.bitrate, 9'000'000);
    for (int i = 0; i < 20; ++i) local.update(60, 1);
    EXPECT_EQ(local.bitrate, 2'000'000);

    // Each quarter off is taken from the rounded rate before it; the sent count plays no part.
    Controller falling(Kind::local);
    // The last step would give 2,531,250 × 0.75 = 1,898,437.5, so the floor of 2 M takes over.
    for (std::int64_t expected : {6'000'000, 4'500'000, 3'375'000, 2'531'250, 2'000'000}) {
        falling.update(0, 5);
        EXPECT_EQ(falling.bitrate, expected);
    }
    Controller from9 = make(Kind::local, 9'000'000);
    // Here rounding shows: 3,796,875 × 0.75 = 2,847,656.25 is stored as 2,847,656, and the next
    // step starts from that.
    for (std::int64_t expected : {6'750'000, 5'062'500, 3'796'875, 2'847'656, 2'135'742, 2'000'000}) {
        from9.update(0, 5);
        EXPECT_EQ(from9.bitrate, expected);
        EXPECT_EQ(from9.targetFPS, 60);
    }

    Controller remote(Kind::remote);
    for (int i = 0; i < 30; ++i) remote.update(30, 1);
    EXPECT_EQ(remote.bitrate, 400'000);
    EXPECT_EQ(remote.targetFPS, 15);
    // Needed for the 60 fps below: without a round trip under 40 ms the remote rate would stop at
    // 30 fps, even at 8 M.
    remote.recordRTT(20);
    // Climbing from 400 k to 8 M in steps of 300 k takes 26 updates, so 40 leave room to show that
    // the ceiling holds.
    for (int i = 0; i < 40; ++i) remote.update(30, 0);
    EXPECT_EQ(remote.bitrate, 8'000'000);
    EXPECT_EQ(remote.targetFPS, 60);
}

TEST(AdaptiveStreamController, SetKind) {
    struct Case { Kind from; std::int64_t bitrate, fps; Kind to; std::int64_t bitrateAfter, fpsAfter; };
    // Going remote caps the bitrate at the remote starting value of 2.5 M, not at the 8 M ceiling,
    // and keeps anything lower. Going local lifts it to at least 2 M.
    const Case cases[] = {
        {Kind::local, 12'000'000, 60, Kind::remote, 2'500'000, 30},
        {Kind::local, 2'000'000, 60, Kind::remote, 2'000'000, 30},
        {Kind::local, 1'400'000, 60, Kind::remote, 1'400'000, 20},
        {Kind::local, 700'000, 60, Kind::remote, 700'000, 15},
        {Kind::local, 1'000'000, 60, Kind::remote, 1'000'000, 20},
        {Kind::local, 799'999, 60, Kind::remote, 799'999, 15},
        {Kind::local, 1'500'000, 60, Kind::remote, 1'500'000, 30},
        {Kind::remote, 400'000, 15, Kind::local, 2'000'000, 60},
        {Kind::remote, 8'000'000, 60, Kind::local, 8'000'000, 60},
        // The same kind changes nothing, even a frame rate the profile would not pick.
        {Kind::remote, 8'000'000, 60, Kind::remote, 8'000'000, 60},
        {Kind::local, 12'000'000, 17, Kind::local, 12'000'000, 17},
    };
    for (const auto& c : cases) {
        // The round trips are set so that the checks below can show they survive a switch.
        Controller controller = make(c.from, c.bitrate, 25.0, 90.0);
        controller.targetFPS = c.fps;
        controller.setKind(c.to);
        EXPECT_EQ(controller.kind, c.to);
        EXPECT_EQ(controller.bitrate, c.bitrateAfter) << caseName(c.from) << " " << c.bitrate;
        EXPECT_EQ(controller.targetFPS, c.fpsAfter) << caseName(c.from) << " " << c.bitrate;
        EXPECT_EQ(controller.baseRTT, 25.0);
        EXPECT_EQ(controller.lastRTT, 90.0);
    }
    // Switching moves the profile, so the next step follows the remote rules.
    Controller controller(Kind::local);
    controller.setKind(Kind::remote);
    // Switching cut 8 M to 2.5 M, and 2.5 M × 0.7 = 1.75 M. The local rules would have stopped at
    // their 2 M floor.
    controller.update(30, 1);
    EXPECT_EQ(controller.bitrate, 1'750'000);
}

TEST(AdaptiveStreamController, RoundTrips) {
    Controller c(Kind::remote);
    c.recordRTT(50);
    EXPECT_EQ(c.baseRTT, 50.0);
    // A lower sample replaces the baseline at once, whereas a higher one only nudges it: 130
    // against 30 moves it by 2 of the 100 ms, to 32.
    c.recordRTT(30);
    EXPECT_EQ(c.baseRTT, 30.0);
    EXPECT_EQ(c.lastRTT, 30.0);
    c.recordRTT(130);
    EXPECT_DOUBLE_EQ(*c.baseRTT, 32.0);
    EXPECT_EQ(c.lastRTT, 130.0);
    EXPECT_FALSE(c.isCongested()); // 130 is not above 2 × 32 + 80 = 144
    c.recordRTT(150);
    EXPECT_TRUE(c.isCongested());

    const double ignored[] = {-1.0, -0.0001, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::nan("")};
    // The copy is compared as a whole, so a rejected sample may not touch any compared field. A
    // stored NaN would also fail, as NaN never equals itself.
    const Controller before = c;
    for (double r : ignored) c.recordRTT(r);
    EXPECT_EQ(c, before);
    // Zero is the lowest sample accepted, and it becomes the baseline.
    c.recordRTT(0);
    EXPECT_EQ(c.baseRTT, 0.0);
    EXPECT_EQ(c.lastRTT, 0.0);

    struct Case { std::optional<double> base, last; bool congested; };
    // The limit is twice the baseline plus 80: 120 ms for a baseline of 20, and 80 ms for 0. A
    // zero baseline therefore counts as measured, unlike an empty one.
    const Case cases[] = {{{}, {}, false}, {20.0, {}, false}, {{}, 500.0, false},
                          {20.0, 120.0, false}, {20.0, 120.001, true}, {0.0, 80.5, true}};
    for (const auto& k : cases) EXPECT_EQ(make(Kind::local, 8'000'000, k.base, k.last).isCongested(), k.congested);
}

TEST(AdaptiveStreamController, AllowanceAndPacing) {
    struct Case { Kind kind; std::int64_t bitrate, budget; };
    // The budget matches bitrate × 0.1 / 8 for local and × 0.15 / 8 for remote, cut to a whole
    // number, with floors of 150,000 and 60,000. Remote 3,200,053 gives 60,000.99 and so 60,000,
    // while 3,200,054 gives 60,001.01. Local 16 M, above the profile's ceiling, is not capped.
    const Case cases[] = {
        {Kind::local, 8'000'000, 150'000},  {Kind::local, 2'000'000, 150'000},  {Kind::local, 11'999'999, 150'000},
        {Kind::local, 12'000'000, 150'000}, {Kind::local, 12'000'080, 150'001},
        {Kind::remote, 2'500'000, 60'000},  {Kind::remote, 400'000, 60'000},    {Kind::remote, 3'200'000, 60'000},
        {Kind::remote, 3'200'054, 60'001},  {Kind::remote, 8'000'000, 150'000},
        {Kind::local, 16'000'000, 200'000}, {Kind::local, 12'000'079, 150'000}, {Kind::remote, 4'000'000, 75'000},
        {Kind::remote, 3'200'053, 60'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(make(c.kind, c.bitrate).inFlightBudget(), c.budget) << caseName(c.kind) << " " << c.bitrate;

    struct Pace { std::int64_t fps; double seconds; bool send; };
    // A frame may go out slightly early, at about nine tenths of its interval: at 20 fps the
    // interval is 50 ms, 46 ms passes and 44 ms does not. At 60 fps and above there is no wait,
    // even for a negative time. At 30 fps a NaN time does not send.
    const Pace paces[] = {{30, 0.031, true}, {30, 0.029, false}, {30, 1.0, true}, {20, 0.044, false},
                          {20, 0.046, true}, {15, 0.059, false}, {15, 0.061, true}, {60, 0.0, true},
                          {60, -1.0, true}, {30, std::nan(""), false}, {120, 0.0, true}};
    for (const auto& p : paces) {
        Controller c(Kind::remote);
        c.targetFPS = p.fps;
        EXPECT_EQ(c.shouldSendFrame(p.seconds), p.send) << p.fps << " fps after " << p.seconds;
    }
}

// Any mix of reports keeps the bitrate inside the profile and the frame rate on a tier.
TEST(AdaptiveStreamController, RandomReportsStayInBounds) {
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 random(3);
    // The range takes in negative samples, which are ignored, and ones high enough to count as
    // congestion.
    std::uniform_real_distribution<double> rtt(-10, 400);
    std::uniform_int_distribution<int> choice(0, 9);
    for (int run = 0; run < 200; ++run) {
        Controller c(run % 2 ? Kind::remote : Kind::local);
        for (int step = 0; step < 200; ++step) {
            const int pick = choice(random);
            // Four picks in ten record a round trip. Pick 4 moves a local controller to remote,
            // which happens at most once a run; after that it is an update without drops, like 6
            // to 9. Only pick 5 reports drops.
            if (pick < 4) c.recordRTT(rtt(random));
            else if (pick == 4 && c.kind == Kind::local) c.setKind(Kind::remote);
            else c.update(30, pick == 5 ? 2 : 0);
            // The profile is read again after each step because a switch of kind changes the
            // bounds.
            ASSERT_GE(c.bitrate, c.profile().minBitrate);
            ASSERT_LE(c.bitrate, c.profile().maxBitrate);
            ASSERT_TRUE(c.targetFPS == 15 || c.targetFPS == 20 || c.targetFPS == 30 || c.targetFPS == 60);
            ASSERT_GE(c.inFlightBudget(), c.kind == Kind::local ? 150'000 : 60'000);
        }
    }
}
