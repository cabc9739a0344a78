// Second-reader checks of the rate controller and the session-end and Big UI policies, against
// values worked out by hand.

#include "core/video/AdaptiveStreamController.hpp"
#include "core/video/BigUIApplyGate.hpp"
#include "core/video/BigUIExternalChange.hpp"
#include "core/video/BigUIReapplyState.hpp"
#include "core/video/BigUIRestorePolicy.hpp"
#include "core/video/ConnectionHelloCounter.hpp"
#include "core/video/LinkWatchdog.hpp"
#include "core/video/SessionEndKind.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

using namespace veltrik;

namespace {

using Rate = AdaptiveStreamController;
constexpr auto local = HelperLinkKind::local;
constexpr auto remote = HelperLinkKind::remote;

// Sets the fields directly to reach states that would otherwise take many updates. The frame rate
// keeps the start value of the link kind, 60 or 30, until update or setKind changes it or a test
// overwrites it.
Rate at(HelperLinkKind kind, std::int64_t bitrate, std::optional<double> base = {}, std::optional<double> last = {}) {
    Rate c(kind);
    c.bitrate = bitrate;
    c.baseRTT = base;
    c.lastRTT = last;
    return c;
}

} // namespace

TEST(RateControllerConformance, StartValuesAndProfiles) {
    const Rate l(local), r(remote);
    EXPECT_EQ(l.kind, local);
    EXPECT_EQ(l.bitrate, 8'000'000);
    EXPECT_EQ(l.targetFPS, 60);
    EXPECT_FALSE(l.baseRTT || l.lastRTT);
    EXPECT_EQ(r.bitrate, 2'500'000);
    EXPECT_EQ(r.targetFPS, 30);
    EXPECT_FALSE(r.baseRTT || r.lastRTT);

    // In order: start, lowest and highest bitrate, the step up, and the factor for a step down.
    // The update tests below work with these numbers.
    EXPECT_EQ(Rate::Profile::local, (Rate::Profile{8'000'000, 2'000'000, 12'000'000, 1'000'000, 0.75}));
    EXPECT_EQ(Rate::Profile::remote, (Rate::Profile{2'500'000, 400'000, 8'000'000, 300'000, 0.7}));
    EXPECT_EQ(l.profile(), Rate::Profile::local);
    EXPECT_EQ(r.profile(), Rate::Profile::remote);
}

TEST(RateControllerConformance, LocalSteps) {
    Rate c(local);
    // Each update without drops adds 1,000,000 until the cap of 12,000,000, where a further one
    // changes nothing.
    for (std::int64_t expected : {9'000'000, 10'000'000, 11'000'000, 12'000'000, 12'000'000}) {
        c.update(60, 0);
        EXPECT_EQ(c.bitrate, expected);
        EXPECT_EQ(c.targetFPS, 60);
    }
    c.update(60, 1);
    EXPECT_EQ(c.bitrate, 9'000'000);
    // Five drops cost the same as one: a single factor of 0.75 per update. From 2,135,742 the next
    // step would be about 1,601,807, so the floor of 2,000,000 takes over.
    for (std::int64_t expected : {6'750'000, 5'062'500, 3'796'875, 2'847'656, 2'135'742, 2'000'000, 2'000'000}) {
        c.update(0, 5);
        EXPECT_EQ(c.bitrate, expected);
        EXPECT_EQ(c.targetFPS, 60);
    }

    // Halves round away from zero.
    Rate half = at(local, 8'000'002);
    // 8,000,002 × 0.75 = 6,000,001.5; cutting off the fraction would give 6,000,001.
    half.update(0, 1);
    EXPECT_EQ(half.bitrate, 6'000'002);

    // Round-trip times play no part on a local link; the sent count plays no part anywhere.
    Rate slow = at(local, 8'000'000, 20, 1000);
    slow.update(0, 0);
    EXPECT_EQ(slow.bitrate, 9'000'000);
    EXPECT_EQ(slow.targetFPS, 60);
}

TEST(RateControllerConformance, RemoteSteps) {
    // With a base of 20 ms, a last time up to 70 raises the bitrate, above 70 and up to 120 holds
    // it, and above 120 lowers it even without drops. If either time is missing, only drops count.
    // The frame rate follows from the new bitrate, not the old: 2,000,000 × 0.7 = 1,400,000 falls
    // below 1,500,000 and gives 20. 60 fps needs at least 6,000,000 and known round trips below 40
    // ms.
    struct Case {
        const char* name;
        std::int64_t bitrate;
        std::optional<double> base, last;
        std::int64_t dropped;
        std::int64_t bitrateAfter, fpsAfter;
    } cases[] = {
        {"drop from start", 2'500'000, {}, {}, 1, 1'750'000, 30},
        {"drop to the middle tier", 2'000'000, {}, {}, 1, 1'400'000, 20},
        {"drop to the low tier", 1'000'000, {}, {}, 3, 700'000, 15},
        {"floor", 500'000, {}, {}, 1, 400'000, 15},
        {"at the floor", 400'000, {}, {}, 1, 400'000, 15},
        {"increase capped", 7'900'000, {}, {}, 0, 8'000'000, 30},
        {"capped with a short round trip", 7'900'000, 20, 30, 0, 8'000'000, 60},
        {"capped with a long round trip", 7'900'000, 45, 45, 0, 8'000'000, 30},
        {"exactly 40 ms is not below 40", 7'900'000, 40, 40, 0, 8'000'000, 30},
        {"full rate from 6,000,000", 5'700'000, 20, 30, 0, 6'000'000, 60},
        {"below 6,000,000 stays at 30", 5'600'000, 20, 30, 0, 5'900'000, 30},
        {"under 1.5 x base + 40 increases", 2'000'000, 20, 60, 0, 2'300'000, 30},
        {"exactly 70 increases", 2'000'000, 20, 70, 0, 2'300'000, 30},
        {"above 70 holds", 2'000'000, 20, 100, 0, 2'000'000, 30},
        {"exactly 120 holds", 2'000'000, 20, 120, 0, 2'000'000, 30},
        {"above 120 decreases without drops", 2'000'000, 20, 130, 0, 1'400'000, 20},
        {"hold keeps the tier", 1'000'000, 20, 100, 0, 1'000'000, 20},
        {"missing base increases", 2'000'000, {}, 500, 0, 2'300'000, 30},
        {"missing last increases", 2'000'000, 20, {}, 0, 2'300'000, 30},
        {"increase into the middle tier", 700'000, {}, {}, 0, 1'000'000, 20},
        {"increase to the tier edge", 1'200'000, {}, {}, 0, 1'500'000, 30},
        {"just below the low tier edge", 499'999, {}, {}, 0, 799'999, 15},
    };
    for (const auto& c : cases) {
        Rate r = at(remote, c.bitrate, c.base, c.last);
        r.update(100, c.dropped);
        EXPECT_EQ(r.bitrate, c.bitrateAfter) << c.name;
        // The controller starts at 30 fps in every row, so the row that holds at 1,000,000 and
        // expects 20 shows that the frame rate is worked out again even when the bitrate stays.
        EXPECT_EQ(r.targetFPS, c.fpsAfter) << c.name;
        EXPECT_GE(r.bitrate, Rate::Profile::remote.minBitrate) << c.name;
        EXPECT_LE(r.bitrate, Rate::Profile::remote.maxBitrate) << c.name;
    }
}

TEST(RateControllerConformance, RoundTripTimes) {
    Rate c(remote);
    // The first time becomes the base and a lower one replaces it at once. A higher one only pulls
    // it up slowly: 130 moves it from 30 to 32, a fiftieth of the gap, so one slow reply barely
    // shifts the reference.
    c.recordRTT(50);
    c.recordRTT(30);
    EXPECT_EQ(c.baseRTT, 30);
    c.recordRTT(130);
    EXPECT_DOUBLE_EQ(*c.baseRTT, 32);
    EXPECT_EQ(c.lastRTT, 130);

    // The whole state is compared, so a bad value must change neither time. A stored NaN would
    // fail here too, since it never equals itself.
    const Rate before = c;
    for (double bad : {-1.0, -0.001, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        c.recordRTT(bad);
        EXPECT_EQ(c, before) << bad;
    }
    // Zero is a valid time, unlike -0.001, and as the lowest so far it becomes the base at once.
    c.recordRTT(0);
    EXPECT_EQ(c.baseRTT, 0);
    EXPECT_EQ(c.lastRTT, 0);

    // Congestion needs both times and a last time strictly above the limit, which is 120 for a
    // base of 20. The answer is the same for a local link, although update ignores round trips
    // there.
    EXPECT_FALSE(at(remote, 2'000'000).isCongested());
    EXPECT_FALSE(at(remote, 2'000'000, 20, {}).isCongested());
    EXPECT_FALSE(at(remote, 2'000'000, 20, 120).isCongested());
    EXPECT_TRUE(at(remote, 2'000'000, 20, 120.001).isCongested());
    EXPECT_TRUE(at(local, 8'000'000, 20, 130).isCongested());
}

TEST(RateControllerConformance, SetKind) {
    // Going remote caps the bitrate at the remote start value, not at the remote maximum:
    // 12,000,000 becomes 2,500,000, while lower values stay. Going local lifts it to the local
    // minimum, so 400,000 becomes 2,000,000, and always gives 60 fps. On a remote link the frame
    // rate follows the bitrate tier.
    struct Case {
        HelperLinkKind from;
        std::int64_t bitrate, fps;
        HelperLinkKind to;
        std::int64_t bitrateAfter, fpsAfter;
    } cases[] = {
        {local, 12'000'000, 60, remote, 2'500'000, 30},
        {local, 2'000'000, 60, remote, 2'000'000, 30},
        {local, 1'000'000, 60, remote, 1'000'000, 20},
        {local, 799'999, 60, remote, 799'999, 15},
        {local, 1'500'000, 60, remote, 1'500'000, 30},
        {remote, 400'000, 15, local, 2'000'000, 60},
        {remote, 8'000'000, 60, local, 8'000'000, 60},
        {remote, 1'000'000, 20, remote, 1'000'000, 20}, // the same kind changes nothing
        {local, 3'000'000, 60, local, 3'000'000, 60},
    };
    for (const auto& c : cases) {
        Rate r = at(c.from, c.bitrate, 20, 45);
        r.targetFPS = c.fps;
        r.setKind(c.to);
        EXPECT_EQ(r.kind, c.to);
        EXPECT_EQ(r.bitrate, c.bitrateAfter) << c.bitrate;
        EXPECT_EQ(r.targetFPS, c.fpsAfter) << c.bitrate;
        // The measured times survive the change of link kind.
        EXPECT_EQ(r.baseRTT, 20);
        EXPECT_EQ(r.lastRTT, 45);
    }
}

TEST(RateControllerConformance, BudgetAndPacing) {
    // The budget is the bitrate in bytes over 0.1 s for local and 0.15 s for remote, with floors
    // of 150,000 and 60,000. Remote 4,000,000 gives 500,000 × 0.15 = 75,000. Fractions are cut
    // off: 3,200,053 gives 60,000.99 and so 60,000, while 3,200,054 just passes 60,001.
    struct Budget {
        HelperLinkKind kind;
        std::int64_t bitrate, bytes;
    } budgets[] = {
        {local, 8'000'000, 150'000},  {local, 12'000'000, 150'000}, {local, 16'000'000, 200'000},
        {local, 2'000'000, 150'000},  {local, 12'000'079, 150'000}, {remote, 2'500'000, 60'000},
        {remote, 8'000'000, 150'000}, {remote, 3'200'000, 60'000},  {remote, 4'000'000, 75'000},
        {remote, 400'000, 60'000},    {remote, 3'200'053, 60'000},  {remote, 3'200'054, 60'001},
    };
    for (const auto& b : budgets)
        EXPECT_EQ(at(b.kind, b.bitrate).inFlightBudget(), b.bytes) << rawValue(b.kind) << " " << b.bitrate;

    // A frame may go a little before its full interval has passed, so that timer jitter does not
    // skip it. Nine tenths of the interval fits these rows: 30 ms at 30 fps, 45 ms at 20 and 60 ms
    // at 15. At 60 fps and above there is no wait, even for a zero or negative time.
    struct Pace {
        std::int64_t fps;
        double seconds;
        bool send;
    } paces[] = {
        {30, 0.031, true}, {30, 0.029, false}, {60, 0.0, true},    {60, -1, true},    {20, 0.046, true},
        {20, 0.044, false}, {15, 0.061, true}, {15, 0.059, false}, {120, 0.0, true},  {30, 1.0, true},
    };
    for (const auto& p : paces) {
        Rate r(remote);
        r.targetFPS = p.fps;
        EXPECT_EQ(r.shouldSendFrame(p.seconds), p.send) << p.fps << " fps after " << p.seconds;
    }
}

TEST(SessionPolicyConformance, RestoreAction) {
    EXPECT_EQ(BigUIRestorePolicy::grace, 20.0);
    EXPECT_EQ(BigUIRestorePolicy::action(SessionEndKind::userEnded), BigUIRestoreAction::now());
    EXPECT_EQ(BigUIRestorePolicy::action(SessionEndKind::replaced), BigUIRestoreAction::none());
    EXPECT_EQ(BigUIRestorePolicy::action(SessionEndKind::dropped), BigUIRestoreAction::afterGrace(20.0));
    // Two delayed actions are equal only if their delays are, so the 20 seconds are part of the
    // result.
    EXPECT_NE(BigUIRestorePolicy::action(SessionEndKind::dropped), BigUIRestoreAction::afterGrace(19.0));
    EXPECT_NE(BigUIRestoreAction::now(), BigUIRestoreAction::none());
    EXPECT_EQ(caseName(SessionEndKind::userEnded), "userEnded");
    EXPECT_EQ(caseName(SessionEndKind::replaced), "replaced");
    EXPECT_EQ(caseName(SessionEndKind::dropped), "dropped");
    // Pins the order in which the enumerators are declared; reordering them fails here.
    EXPECT_LT(int(SessionEndKind::userEnded), int(SessionEndKind::replaced));
    EXPECT_LT(int(SessionEndKind::replaced), int(SessionEndKind::dropped));
    EXPECT_LT(int(BigUIApplyDecision::noop), int(BigUIApplyDecision::apply));
    EXPECT_LT(int(BigUIApplyDecision::apply), int(BigUIApplyDecision::throttled));
}

TEST(SessionPolicyConformance, ReapplyState) {
    BigUIReapplyState s;
    EXPECT_EQ(s, (BigUIReapplyState{false, 0}));
    EXPECT_FALSE(s.shouldReapply(1)); // no hello yet
    EXPECT_FALSE(s.noteHello(0));     // the initial number is not new
    EXPECT_TRUE(s.noteHello(3));
    // An argument of 0 does not use up the hello's one chance, so the next call with 1 still
    // succeeds. That call marks the state as applied itself, which is why the one after it fails.
    EXPECT_FALSE(s.shouldReapply(0));
    EXPECT_TRUE(s.shouldReapply(1));
    EXPECT_FALSE(s.shouldReapply(2));
    EXPECT_FALSE(s.noteHello(3));
    EXPECT_TRUE(s.applied); // noting the same hello keeps applied
    EXPECT_TRUE(s.noteHello(4));
    EXPECT_FALSE(s.applied);
    EXPECT_TRUE(s.shouldReapply(2));
    EXPECT_FALSE(s.shouldReapply(2));
    EXPECT_TRUE(s.noteHello(5));
    // Marking by hand uses up the chance for hello 5 just as a successful shouldReapply does.
    s.markApplied();
    EXPECT_FALSE(s.shouldReapply(1));
    s.reset();
    EXPECT_EQ(s, (BigUIReapplyState{false, 0}));
    // A hello is new when its number differs from the stored one, not only when it is higher, so
    // even -2 counts.
    EXPECT_TRUE(s.noteHello(-2));
    EXPECT_FALSE(s.shouldReapply(1)); // a hello number below 1 never re-applies
}

TEST(SessionPolicyConformance, WatchdogAndHelloCounter) {
    constexpr double notNumber = std::numeric_limits<double>::quiet_NaN();
    // From 0 up to but not including 5 seconds the timeout is 15, whatever the flag. Anything
    // else, including a negative time, NaN or none at all, falls back to 8 with the flag and 6
    // without.
    struct Case {
        bool flag;
        std::optional<double> seconds;
        double timeout;
    } cases[] = {
        {false, std::nullopt, 6.0}, {true, std::nullopt, 8.0}, {false, 4.9, 15.0}, {true, 4.9, 15.0},
        {false, 5.0, 6.0},          {true, 5.0, 8.0},          {false, -0.1, 6.0}, {true, -0.1, 8.0},
        {true, 0.0, 15.0},          {false, notNumber, 6.0},         {false, 100, 6.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkWatchdog::timeout(c.flag, c.seconds), c.timeout)
            << c.flag << " " << (c.seconds ? std::to_string(*c.seconds) : "none");

    ConnectionHelloCounter counter;
    EXPECT_EQ(counter, (ConnectionHelloCounter{0, std::nullopt}));
    std::vector<bool> recorded;
    // Only the last attempt is remembered, so the final 1 counts again after the 2s. That makes
    // three counted hellos from five calls.
    for (std::int64_t attempt : {1, 1, 2, 2, 1}) recorded.push_back(counter.record(attempt));
    EXPECT_EQ(counter.count, 3);
    EXPECT_EQ(recorded, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(counter.lastAttempt, 1);
    ConnectionHelloCounter zero;
    EXPECT_TRUE(zero.record(0)); // an empty last attempt differs from every number
    EXPECT_FALSE(zero.record(0));
}

TEST(SessionPolicyConformance, ApplyGateAndExternalChange) {
    EXPECT_EQ(BigUIApplyGate::throttle, 3.0);
    // Being applied at the requested value wins over the throttle and gives noop. Otherwise a
    // change waits until 3 seconds after the last one, and exactly 3 is enough: 97.0 to 100.0
    // applies, 97.001 does not. The same value not yet applied is treated like a change, and
    // without a last time there is nothing to wait for.
    struct Case {
        std::int64_t requested, current;
        bool applied;
        std::optional<double> last;
        double now;
        BigUIApplyDecision decision;
    } cases[] = {
        {2, 2, true, 99.0, 100.0, BigUIApplyDecision::noop},
        {2, 2, true, std::nullopt, 100.0, BigUIApplyDecision::noop},
        {2, 2, false, 99.0, 100.0, BigUIApplyDecision::throttled},
        {2, 2, false, 97.0, 100.0, BigUIApplyDecision::apply},
        {2, 2, false, std::nullopt, 100.0, BigUIApplyDecision::apply},
        {3, 2, true, 99.0, 100.0, BigUIApplyDecision::throttled},
        {3, 2, true, std::nullopt, 100.0, BigUIApplyDecision::apply},
        {0, 2, true, 97.001, 100.0, BigUIApplyDecision::throttled},
        {0, 2, true, 96.0, 100.0, BigUIApplyDecision::apply},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BigUIApplyGate::decide(c.requested, c.current, c.applied, c.last, c.now), c.decision)
            << c.requested << " " << c.current << " " << c.applied;

    // An outside change needs a first argument above 0 and two known, different values. A value of
    // 0 counts as known, unlike an empty one.
    EXPECT_FALSE(BigUIExternalChange::detect(0, 5, 7));
    EXPECT_FALSE(BigUIExternalChange::detect(1, 5, 5));
    EXPECT_TRUE(BigUIExternalChange::detect(1, 5, 7));
    EXPECT_TRUE(BigUIExternalChange::detect(3, 0, 7));
    EXPECT_FALSE(BigUIExternalChange::detect(1, std::nullopt, 7));
    EXPECT_FALSE(BigUIExternalChange::detect(1, 5, std::nullopt));
    EXPECT_FALSE(BigUIExternalChange::detect(-1, 5, 7));

    EXPECT_EQ(BigUIExternalChange::message, "Another app changed the display size");
    // The status is recognised by its exact text together with a 0, so a difference in case or a
    // trailing space is enough to miss it. Whoever rewords the message must change it on both
    // sides.
    EXPECT_TRUE(BigUIExternalChange::isExternalChangeStatus(0, "Another app changed the display size"));
    EXPECT_FALSE(BigUIExternalChange::isExternalChangeStatus(1, "Another app changed the display size"));
    EXPECT_FALSE(BigUIExternalChange::isExternalChangeStatus(0, "another app changed the display size"));
    EXPECT_FALSE(BigUIExternalChange::isExternalChangeStatus(0, "Another app changed the display size "));
    EXPECT_FALSE(BigUIExternalChange::isExternalChangeStatus(0, ""));
}
