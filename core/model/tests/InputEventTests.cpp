#include "core/model/ClickCounter.hpp"
#include "core/model/HelperInputEvent.hpp"
#include "core/model/ScrollPhaseTracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace veltrik;
using B = HelperMouseButton;

TEST(InputModel, RawValues) {
    EXPECT_EQ(helperMouseButton(0), B::left);
    EXPECT_EQ(helperMouseButton(2), B::middle);
    EXPECT_EQ(helperMouseButton(3), std::nullopt);
    EXPECT_EQ(helperMouseButton(255), std::nullopt);
    for (std::int64_t raw : {0, 3, 5, 8, -1}) EXPECT_EQ(helperScrollPhase(raw), std::nullopt) << raw;
    EXPECT_EQ(helperScrollPhase(4), HelperScrollPhase::ended);

    const HelperModifiers all(0xFF);
    EXPECT_EQ(all.rawValue, 0xFF);
    for (auto m : {HelperModifiers::shift, HelperModifiers::control, HelperModifiers::option, HelperModifiers::command})
        EXPECT_TRUE(all.contains(m));
    const HelperModifiers sc{HelperModifiers::shift, HelperModifiers::command};
    EXPECT_EQ(sc.rawValue, 9);
    EXPECT_TRUE(sc.isSubset(all));
    EXPECT_TRUE(sc.isDisjoint(HelperModifiers::option));
    EXPECT_EQ((sc ^ HelperModifiers::shift), HelperModifiers::command);
    HelperModifiers m = sc;
    m.remove(HelperModifiers::command);
    m.insert(HelperModifiers(0x40));
    EXPECT_EQ(m.rawValue, 0x41);
    EXPECT_TRUE(HelperModifiers().isEmpty());
}

TEST(InputModel, EventEqualityIsByCaseAndPayload) {
    using E = HelperInputEvent;
    EXPECT_EQ((E{E::MouseMove{1, 2}}), (E{E::MouseMove{1, 2}}));
    EXPECT_NE((E{E::MouseMove{1, 2}}), (E{E::Scroll{1, 2, 0, 0}}));
    EXPECT_NE((E{E::Key{12, true, HelperModifiers::command}}), (E{E::Key{12, true, {}}}));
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
    };
    for (const auto& c : cases) {
        ClickCounter counter(0.5, 6.0);
        for (size_t i = 0; i < c.presses.size(); ++i) {
            const auto& p = c.presses[i];
            EXPECT_EQ(counter.registerPress(p.button, p.x, p.y, p.t), p.expected) << c.name << ", press " << i;
        }
    }
}

TEST(ScrollPhaseTracker, GesturesAndIdleEnds) {
    ScrollPhaseTracker tracker(0.1);
    EXPECT_FALSE(tracker.isActive());
    EXPECT_FALSE(tracker.endIfIdle(100));
    EXPECT_FALSE(tracker.note(0));
    EXPECT_TRUE(tracker.isActive());
    EXPECT_TRUE(tracker.note(0.05));
    EXPECT_TRUE(tracker.note(0.15)); // exactly idleGap apart still continues
    EXPECT_FALSE(tracker.note(0.5)); // a pause without an end starts a new gesture
    EXPECT_FALSE(tracker.endIfIdle(0.6));
    EXPECT_TRUE(tracker.endIfIdle(0.601));
    EXPECT_FALSE(tracker.endIfIdle(0.7));
    EXPECT_FALSE(tracker.isActive());
    EXPECT_FALSE(tracker.note(0.61));

    ScrollPhaseTracker fresh(0.1);
    fresh.note(0);
    EXPECT_FALSE(fresh.endIfIdle(0.1));
    EXPECT_TRUE(fresh.endIfIdle(0.101));
    EXPECT_FALSE(fresh.endIfIdle(0.2));
}
