/*
 * Pins down how the input value types and two small stateful classes behave, as GoogleTest cases.
 * The value tests check raw numbers, bit set operations and event equality with no state carried
 * between checks. The click and scroll tests feed an object a timed series of calls, where an
 * answer depends on what earlier calls left behind, so the order of calls within a series is part
 * of the test. Time is passed in as a plain number, so nothing here waits on a clock.
 */
#include "core/model/ClickCounter.hpp"
#include "core/model/HelperInputEvent.hpp"
#include "core/model/ScrollPhaseTracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace veltrik;
using B = HelperMouseButton;

TEST(InputModel, RawValues) {
    EXPECT_EQ(std::uint8_t(B::left), 0);
    EXPECT_EQ(std::uint8_t(B::right), 1);
    EXPECT_EQ(std::uint8_t(B::middle), 2);
    EXPECT_EQ(helperMouseButton(0), B::left);
    EXPECT_EQ(helperMouseButton(2), B::middle);
    // 3 is the first number past middle. A raw byte that names no button must give an empty
    // optional, not an enum holding an unlisted value.
    for (int raw : {3, 4, 128, 255}) EXPECT_EQ(helperMouseButton(std::uint8_t(raw)), std::nullopt) << raw;
    EXPECT_EQ(std::int64_t(HelperScrollPhase::began), 1);
    EXPECT_EQ(std::int64_t(HelperScrollPhase::changed), 2);
    EXPECT_EQ(std::int64_t(HelperScrollPhase::ended), 4);
    // The phases are 1, 2 and 4, but they are not combined as flags: 3 (1 + 2) and 5 (1 + 4) are
    // rejected just like 0 and 8.
    for (std::int64_t raw : {0LL, 3LL, 5LL, 8LL, -1LL, 1LL << 40}) EXPECT_EQ(helperScrollPhase(raw), std::nullopt) << raw;
    EXPECT_EQ(helperScrollPhase(4), HelperScrollPhase::ended);

    EXPECT_EQ(HelperModifiers::shift.rawValue, 1);
    EXPECT_EQ(HelperModifiers::control.rawValue, 2);
    EXPECT_EQ(HelperModifiers::option.rawValue, 4);
    EXPECT_EQ(HelperModifiers::command.rawValue, 8);

    const HelperModifiers all(0xFF);
    EXPECT_EQ(all.rawValue, 0xFF);
    for (auto m : {HelperModifiers::shift, HelperModifiers::control, HelperModifiers::option, HelperModifiers::command})
        EXPECT_TRUE(all.contains(m));
    const HelperModifiers sc{HelperModifiers::shift, HelperModifiers::command};
    EXPECT_EQ(sc.rawValue, 9);
    EXPECT_TRUE(sc.isSubset(all));
    EXPECT_TRUE(sc.isDisjoint(HelperModifiers::option));
    // Exclusive or drops the shared bit: 9 ^ 1 leaves 8, which is command alone.
    EXPECT_EQ((sc ^ HelperModifiers::shift), HelperModifiers::command);
    HelperModifiers m = sc;
    m.remove(HelperModifiers::command);
    m.insert(HelperModifiers(0x40));
    EXPECT_EQ(m.rawValue, 0x41);
    EXPECT_TRUE(HelperModifiers().isEmpty());
    EXPECT_FALSE(sc.isEmpty());
    EXPECT_EQ(sc.unionWith(HelperModifiers::option).rawValue, 13);
    // In bits, 9 is 1001 and 0x0C is 1100. The shared bit is 8, and the bits found in just one of
    // them are 1 and 4, which make 5.
    EXPECT_EQ(sc.intersection(HelperModifiers(0x0C)).rawValue, 8);
    EXPECT_EQ(sc.symmetricDifference(HelperModifiers(0x0C)).rawValue, 5);
    EXPECT_FALSE(sc.isSubset(HelperModifiers::shift));
    EXPECT_TRUE(sc.isDisjoint(HelperModifiers{HelperModifiers::control, HelperModifiers::option}));
    HelperModifiers unnamed(0x30); // unnamed bits are kept
    unnamed.insert(HelperModifiers::control);
    EXPECT_EQ(unnamed.rawValue, 0x32);
    // Only the named bit goes: 0x32 without 0x10 is 0x22, so the other unnamed bit, 0x20, stays.
    unnamed.remove(HelperModifiers(0x10));
    EXPECT_EQ(unnamed.rawValue, 0x22);
}

TEST(InputModel, EventEqualityIsByCaseAndPayload) {
    using E = HelperInputEvent;
    EXPECT_EQ((E{E::MouseMove{1, 2}}), (E{E::MouseMove{1, 2}}));
    EXPECT_NE((E{E::MouseMove{1, 2}}), (E{E::Scroll{1, 2, 0, 0}}));
    EXPECT_NE((E{E::Key{12, true, HelperModifiers::command}}), (E{E::Key{12, true, {}}}));
    EXPECT_NE((E{E::Key{8, true, HelperModifiers::command}}), (E{E::Key{8, true, HelperModifiers::control}}));
    EXPECT_NE((E{E::MouseMove{1, 2}}), (E{E::MouseMove{1, 3}}));
    EXPECT_NE((E{E::MouseButton{B::left, true, 1, 2}}), (E{E::MouseButton{B::left, false, 1, 2}}));
    EXPECT_NE((E{E::Text{"a"}}), (E{E::Text{"A"}}));
    // Coordinates compare as floating-point numbers, not as bytes, so 0.0 equals -0.0. By the same
    // rule an event holding NaN is not equal even to itself.
    EXPECT_EQ((E{E::MouseMove{0.0, 1}}), (E{E::MouseMove{-0.0, 1}}));
    const std::vector<E> texts = {E{E::Text{"é"}}, E{E::Text{"é"}}, E{E::Text{"e"}}};
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_NE(texts[0], texts[2]);
    volatile double notANumber = std::nan(""); // volatile: keeps GCC 12 from a bogus free warning
    const E withNaN{E::MouseMove{notANumber, 0}};
    EXPECT_FALSE(withNaN == withNaN);
}

TEST(ClickCounter, CountsMultiClicksAtAndPastTheLimits) {
    struct Press { B button; double x, y, t; long expected; };
    struct Case { const char* name; std::vector<Press> presses; };
    // The slop is a limit per axis, not a distance: the move from (100, 0) to (106, 6) is about
    // 8.5 long yet still counts 2, because neither axis moves more than 6. Comparisons with NaN
    // are false, so the continue test has to be one that must hold, or a NaN time would extend the
    // chain.
    const Case cases[] = {
        {"first press counts 1 whatever the time", {{B::left, 0, 0, -1e300, 1}}},
        {"interval inclusive", {{B::left, 0, 0, 0, 1}, {B::left, 0, 0, 0.5, 2}}},
        {"just past the interval", {{B::left, 0, 0, 0, 1}, {B::left, 0, 0, 0.5001, 1}}},
        {"button changed", {{B::left, 0, 0, 0, 1}, {B::right, 0, 0, 0.1, 1}}},
        {"slop inclusive", {{B::left, 100, 0, 0, 1}, {B::left, 106, 6, 0.1, 2}}},
        {"just past the slop", {{B::left, 100, 0, 0, 1}, {B::left, 106.01, 0, 0.1, 1}}},
        {"past the slop on y", {{B::left, 0, 100, 0, 1}, {B::left, 0, 93.99, 0.1, 1}}},
        {"four quick presses", {{B::left, 0, 0, 0, 1}, {B::left, 1, 1, 0.2, 2}, {B::left, 2, 2, 0.4, 3},
                                {B::left, 3, 3, 0.6, 4}}},
        {"a NaN time does not continue", {{B::left, 0, 0, 0, 1}, {B::left, 0, 0, std::nan(""), 1}}},
        {"the chain restarts after a break", {{B::left, 0, 0, 0, 1}, {B::left, 0, 0, 0.3, 2},
                                              {B::left, 0, 0, 1.0, 1}, {B::left, 0, 0, 1.2, 2}}},
        {"first press late", {{B::left, 0, 0, 1e9, 1}}},
        {"first press at zero", {{B::left, 0, 0, 0, 1}}},
        {"past the slop on y, upwards", {{B::left, 100, 50, 0, 1}, {B::left, 100, 56.01, 0.1, 1}}},
        // Each press is measured against the one before, not the first.
        {"chained in time", {{B::left, 0, 0, 0, 1}, {B::left, 0, 0, 0.4, 2}, {B::left, 0, 0, 0.8, 3}}},
        {"chained in space", {{B::left, 100, 0, 0, 1}, {B::left, 105, 0, 0.1, 2}, {B::left, 110, 0, 0.2, 3}}},
        {"the right button restarts after a break", {{B::right, 0, 0, 0, 1}, {B::right, 0, 0, 0.1, 2},
                                                     {B::right, 0, 0, 1.0, 1}, {B::right, 0, 0, 1.2, 2}}},
        {"middle button", {{B::middle, 0, 0, 0, 1}, {B::middle, 0, 0, 0.2, 2}}},
    };
    for (const auto& c : cases) {
        // The times and positions in the table sit on either side of these two limits, so changing
        // 0.5 or 6.0 means reworking the cases. A new counter per case keeps one chain from
        // running into the next.
        ClickCounter counter(0.5, 6.0);
        for (size_t i = 0; i < c.presses.size(); ++i) {
            const auto& p = c.presses[i];
            EXPECT_EQ(counter.registerPress(p.button, p.x, p.y, p.t), p.expected) << c.name << ", press " << i;
        }
    }
}

TEST(ClickCounter, InitialAndStoredFields) {
    ClickCounter counter(0.5, 6.0);
    EXPECT_EQ(counter.interval, 0.5);
    EXPECT_EQ(counter.slop, 6.0);
    EXPECT_FALSE(counter.lastButton);
    // Minus infinity makes the time since the last press infinite for any finite first press, even
    // one at -1e300.
    EXPECT_EQ(counter.lastTime, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(counter.lastPoint, (Point{0, 0}));
    EXPECT_EQ(counter.count, 0);
    counter.registerPress(B::right, 7, 8, 3);
    EXPECT_EQ(counter.lastButton, B::right);
    EXPECT_EQ(counter.lastTime, 3);
    EXPECT_EQ(counter.lastPoint, (Point{7, 8}));
    EXPECT_EQ(counter.count, 1);
}

TEST(ScrollPhaseTracker, GesturesAndIdleEnds) {
    ScrollPhaseTracker tracker(0.1);
    EXPECT_FALSE(tracker.isActive());
    EXPECT_FALSE(tracker.endIfIdle(100));
    // The result says whether the event continues a gesture, so the first event gives false even
    // though it makes the tracker active.
    EXPECT_FALSE(tracker.note(0));
    EXPECT_TRUE(tracker.isActive());
    EXPECT_TRUE(tracker.note(0.05));
    EXPECT_TRUE(tracker.note(0.15)); // exactly idleGap apart still continues
    EXPECT_FALSE(tracker.note(0.5)); // a pause without an end starts a new gesture
    EXPECT_FALSE(tracker.endIfIdle(0.6));
    EXPECT_TRUE(tracker.endIfIdle(0.601));
    // An end is reported once. The call at 0.601 made the tracker inactive, and an inactive
    // tracker has nothing to end however late it is asked.
    EXPECT_FALSE(tracker.endIfIdle(0.7));
    EXPECT_FALSE(tracker.isActive());
    EXPECT_FALSE(tracker.note(0.61));

    ScrollPhaseTracker fresh(0.1);
    // Starting at 0 makes the gap at 0.1 exactly 0.1, with no rounding from a subtraction.
    fresh.note(0);
    EXPECT_FALSE(fresh.endIfIdle(0.1));
    EXPECT_TRUE(fresh.isActive());
    EXPECT_TRUE(fresh.endIfIdle(0.101));
    EXPECT_FALSE(fresh.endIfIdle(0.2));
    EXPECT_FALSE(fresh.note(0.21)); // after an end the next event begins a gesture

    // 0.25, 1.25 and 1.5 have exact binary forms, so the gaps below are exactly the limit and the
    // test does not hang on rounding.
    ScrollPhaseTracker exact(0.25);
    EXPECT_FALSE(exact.note(1));
    EXPECT_TRUE(exact.note(1.25));      // a gap of exactly idleGap continues
    EXPECT_FALSE(exact.endIfIdle(1.5)); // and does not yet end
    EXPECT_TRUE(exact.endIfIdle(1.5000001));
    EXPECT_FALSE(exact.isActive());
    EXPECT_FALSE(exact.endIfIdle(10));
}
