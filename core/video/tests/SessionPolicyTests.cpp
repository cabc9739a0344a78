/*
 * Checks small decision types for video sessions by running tables of inputs through them and
 * comparing the answers. The stateless policies get independent rows, so the order of those rows
 * does not matter. The reapply state and the hello counter remember earlier calls, so their rows
 * form one sequence on a single object, and moving a row changes what the later ones should give.
 * Times are passed in as plain numbers and no clock is read.
 */
#include "core/video/BigUIApplyGate.hpp"
#include "core/video/BigUIExternalChange.hpp"
#include "core/video/BigUIReapplyState.hpp"
#include "core/video/BigUIRestorePolicy.hpp"
#include "core/video/ConnectionHelloCounter.hpp"
#include "core/video/LinkWatchdog.hpp"
#include "core/video/SessionEndKind.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

using namespace veltrik;

TEST(SessionPolicies, RestoreByEndKind) {
    using A = BigUIRestoreAction;
    struct Case { SessionEndKind kind; A action; };
    const Case cases[] = {
        {SessionEndKind::userEnded, A::now()},
        {SessionEndKind::replaced, A::none()},
        {SessionEndKind::dropped, A::afterGrace(20.0)},
    };
    for (const auto& c : cases) EXPECT_EQ(BigUIRestorePolicy::action(c.kind), c.action) << caseName(c.kind);
    EXPECT_EQ(BigUIRestorePolicy::grace, 20.0);
    // Equality covers the delay as well as the kind of action: 20 and 19 differ, and a grace of
    // zero is still not the same as restoring now.
    EXPECT_EQ(A::afterGrace(20.0), A::afterGrace(20.0));
    EXPECT_NE(A::afterGrace(20.0), A::afterGrace(19.0));
    EXPECT_NE(A::now(), A::none());
    EXPECT_NE(A::afterGrace(0), A::now());
    std::unordered_set<SessionEndKind> kinds{SessionEndKind::userEnded, SessionEndKind::replaced,
                                             SessionEndKind::dropped, SessionEndKind::dropped};
    EXPECT_EQ(kinds.size(), 3u);
    EXPECT_EQ(caseName(SessionEndKind::userEnded), "userEnded");
    EXPECT_EQ(caseName(SessionEndKind::replaced), "replaced");
    EXPECT_EQ(caseName(SessionEndKind::dropped), "dropped");
    // The numeric order of the enumerators is fixed here, so reordering them fails even where the
    // names still compile.
    EXPECT_LT(int(SessionEndKind::userEnded), int(SessionEndKind::replaced));
    EXPECT_LT(int(SessionEndKind::replaced), int(SessionEndKind::dropped));
    EXPECT_LT(int(BigUIApplyDecision::noop), int(BigUIApplyDecision::apply));
    EXPECT_LT(int(BigUIApplyDecision::apply), int(BigUIApplyDecision::throttled));
}

TEST(SessionPolicies, ReapplyOncePerHello) {
    BigUIReapplyState state;
    EXPECT_EQ(state, (BigUIReapplyState{false, 0}));
    // Each step: (operation, argument) -> result, then the record.
    enum Op { note, reapply, mark, reset };
    struct Step { Op op; std::int64_t value; bool result; BigUIReapplyState after; };
    // A reapply succeeds when the hello id and the level are above zero and applied is still
    // false, and success sets applied. So after hello 3, level 1 gives true and level 2 gives
    // false. A different id clears applied; 0 and -2 are stored but allow no reapply.
    const Step steps[] = {
        {reapply, 1, false, {false, 0}}, // no hello yet
        {note, 3, true, {false, 3}},
        {reapply, 0, false, {false, 3}}, // level 0 never re-applies
        {reapply, 1, true, {true, 3}},
        {reapply, 2, false, {true, 3}},
        {note, 3, false, {true, 3}}, // the same hello keeps applied
        {reapply, 1, false, {true, 3}},
        {note, 4, true, {false, 4}},
        {reapply, 2, true, {true, 4}},
        {note, 0, true, {false, 0}},
        {reapply, 1, false, {false, 0}},
        {note, -2, true, {false, -2}},
        {reapply, 1, false, {false, -2}},
        {note, 5, true, {false, 5}},
        {mark, 0, false, {true, 5}},
        {reapply, 1, false, {true, 5}},
        {reset, 0, false, {false, 0}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        bool result = false;
        switch (s.op) {
        case note: result = state.noteHello(s.value); break;
        case reapply: result = state.shouldReapply(s.value); break;
        // markApplied and reset give no answer, so result stays false and their rows expect false.
        case mark: state.markApplied(); break;
        case reset: state.reset(); break;
        }
        EXPECT_EQ(result, s.result) << "step " << i;
        EXPECT_EQ(state, s.after) << "step " << i;
    }
}

TEST(SessionPolicies, LinkWatchdog) {
    struct Case { bool flag; std::optional<double> seconds; double timeout; };
    // Seconds from 0 up to but not including 5 give 15 whatever the flag. Otherwise the flag picks
    // 8 or 6, so 5.0, -0.1 and a missing value all fall back to it. NaN does too, because ordered
    // comparisons with it are false.
    const Case cases[] = {
        {false, std::nullopt, 6.0}, {true, std::nullopt, 8.0}, {false, 4.9, 15.0}, {true, 4.9, 15.0},
        {false, 0.0, 15.0},         {true, 5.0, 8.0},          {false, 5.0, 6.0},  {false, -0.1, 6.0},
        {true, -0.1, 8.0},          {false, std::nan(""), 6.0}, {true, 1e9, 8.0},
        {true, 0.0, 15.0},          {false, 100, 6.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkWatchdog::timeout(c.flag, c.seconds), c.timeout)
            << c.flag << " " << (c.seconds ? *c.seconds : -999);
}

TEST(SessionPolicies, HelloCounter) {
    ConnectionHelloCounter counter;
    EXPECT_EQ(counter, (ConnectionHelloCounter{0, std::nullopt}));
    // Each attempt is compared with the last recorded one alone, so the final 1 counts again after
    // 2. Three of the five calls count, leaving {3, 1}.
    const std::pair<std::int64_t, bool> attempts[] = {{1, true}, {1, false}, {2, true}, {2, false}, {1, true}};
    for (const auto& [attempt, counted] : attempts) EXPECT_EQ(counter.record(attempt), counted) << attempt;
    EXPECT_EQ(counter, (ConnectionHelloCounter{3, 1}));
    ConnectionHelloCounter zero;
    EXPECT_TRUE(zero.record(0)); // an empty last attempt differs from every number
    EXPECT_FALSE(zero.record(0));
    EXPECT_NE((ConnectionHelloCounter{0, 0}), ConnectionHelloCounter{});
}

TEST(SessionPolicies, ApplyGate) {
    using D = BigUIApplyDecision;
    struct Case { std::int64_t requested, current; bool applied; std::optional<double> last; double now; D decision; };
    // A level that is already current and applied is a noop even 1 after the last apply, so that
    // check comes before the throttle. Otherwise the elapsed time decides: 100 - 97 = 3 is enough,
    // 100 - 97.001 = 2.999 is not. Without a last time there is no wait.
    const Case cases[] = {
        {2, 2, true, 99.0, 100.0, D::noop},
        {2, 2, true, std::nullopt, 100.0, D::noop},
        {2, 2, false, 99.0, 100.0, D::throttled},
        {2, 2, false, 97.0, 100.0, D::apply},
        {2, 2, false, std::nullopt, 100.0, D::apply},
        {3, 2, true, 99.0, 100.0, D::throttled},
        {3, 2, true, 96.5, 100.0, D::apply},
        {0, 2, true, std::nullopt, 0.0, D::apply},
        {3, 2, true, 101.0, 100.0, D::throttled}, // a last time in the future still throttles
        {3, 2, true, std::nullopt, 100.0, D::apply},
        {0, 2, true, 97.001, 100.0, D::throttled},
        {0, 2, true, 96.0, 100.0, D::apply},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BigUIApplyGate::decide(c.requested, c.current, c.applied, c.last, c.now), c.decision)
            << c.requested << " " << c.current << " " << c.applied;
    EXPECT_EQ(BigUIApplyGate::throttle, 3.0);
}

TEST(SessionPolicies, ExternalChange) {
    using Id = std::optional<std::uint32_t>;
    struct Case { std::int64_t level; Id applied, current; bool change; };
    // A change needs a level above zero and two present ids that differ. Id 0 is a real id, so 0
    // against 7 is a change.
    const Case cases[] = {
        {0, 5, 7, false}, {1, 5, 5, false}, {1, 5, 7, true}, {2, 7, 5, true}, {3, 0, 7, true},
        {1, std::nullopt, 7, false}, {1, 5, std::nullopt, false}, {-1, 5, 7, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BigUIExternalChange::detect(c.level, c.applied, c.current), c.change) << c.level;

    EXPECT_EQ(BigUIExternalChange::message, "Another app changed the display size");
    struct Status { std::uint8_t level; std::string_view note; bool external; };
    // Level 0 and the exact text are both required; a lower-case first letter or one trailing
    // space already fails the match.
    const Status statuses[] = {
        {0, "Another app changed the display size", true},
        {1, "Another app changed the display size", false},
        {0, "another app changed the display size", false},
        {0, "Another app changed the display size ", false},
        {0, "", false},
    };
    for (const auto& s : statuses)
        EXPECT_EQ(BigUIExternalChange::isExternalChangeStatus(s.level, s.note), s.external) << int(s.level) << s.note;
}
