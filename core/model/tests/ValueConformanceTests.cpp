// Second-reader checks of the shared value model: geometry, the clock, the display mapping, the
// input event model and the window records, each against values worked out by hand.

#include "core/model/ClickCounter.hpp"
#include "core/base/Geometry.hpp"
#include "core/model/HelperDisplayMapping.hpp"
#include "core/model/HelperInputEvent.hpp"
#include "core/model/HelperWindowRecords.hpp"
#include "core/base/HostClock.hpp"
#include "core/model/ScrollPhaseTracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace veltrik;

namespace {

// A quiet NaN compares false with everything, itself included, so cases using it show which way a
// range check falls when its comparison cannot succeed.
constexpr double notNumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

Rect rect(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }

} // namespace

// The inputs give results a double holds exactly, so plain equality is enough. The distance case
// is a 3-4-5 triangle, and the centre is the origin plus half the size: 10 + 15 = 25 and 20 + 20 =
// 40.
TEST(GeometryConformance, RecordOperations) {
    EXPECT_EQ(Point::zero(), (Point{0, 0}));
    EXPECT_EQ(Size::zero(), (Size{0, 0}));
    EXPECT_EQ((Point{1, 2} + Point{-4, 0.5}), (Point{-3, 2.5}));
    EXPECT_EQ((Point{0, 0}.distance({3, 4})), 5);
    EXPECT_EQ((Point{-1, -1}.distance({-1, -1})), 0);

    const Rect r = rect(10, 20, 30, 40);
    EXPECT_EQ(r.width(), 30);
    EXPECT_EQ(r.height(), 40);
    EXPECT_EQ(r.minY(), 20);
    EXPECT_EQ(r.maxX(), 40);
    EXPECT_EQ(r.maxY(), 60);
    EXPECT_EQ(r.center(), (Point{25, 40}));
}

// One side of zero or less makes a size empty, whatever the other side is. There is no lower limit
// above zero: 0.001 by 1e9 still counts as non-empty.
TEST(GeometryConformance, SizeIsEmpty) {
    struct Case {
        Size size;
        bool empty;
    } cases[] = {
        {{0, 100}, true}, {{-1, 5}, true}, {{100, 0}, true}, {{5, -1}, true},
        {{1, 1}, false},  {{0.001, 1e9}, false}, {{0, 0}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.size.isEmpty(), c.empty) << c.size.width << " x " << c.size.height;
}

// The far edges belong to the rectangle just as the near ones do, so x = 40 and y = 60 are inside
// while 40.0001 is outside. Two rectangles that share an edge therefore both contain the points on
// it.
TEST(GeometryConformance, ContainsCountsEveryEdge) {
    const Rect r = rect(10, 20, 30, 40);
    struct Case {
        Point p;
        bool inside;
    } cases[] = {
        {{25, 40}, true},   {{10, 20}, true},   {{40, 60}, true},      {{40, 20}, true},
        {{10, 60}, true},   {{40, 35}, true},   {{25, 60}, true},      {{40.0001, 35}, false},
        {{9.9999, 35}, false}, {{25, 60.0001}, false}, {{25, 19.9999}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(r.contains(c.p), c.inside) << c.p.x << ", " << c.p.y;
}

// The distance is zero inside and on the edge, the gap along one axis beside the rectangle, and
// the straight line to the corner when both axes are outside. For (43, 64) the gaps are 43 - 40 =
// 3 and 64 - 60 = 4, which gives 5.
TEST(GeometryConformance, RectDistance) {
    const Rect r = rect(10, 20, 30, 40); // x 10..40, y 20..60
    struct Case {
        Point p;
        double distance;
    } cases[] = {
        {{25, 40}, 0}, {{10, 20}, 0}, {{40, 60}, 0}, {{0, 30}, 10},
        {{25, 70}, 10}, {{43, 64}, 5}, {{7, 16}, 5}, {{45, 30}, 5},
    };
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so the result need not match the
    // hand-worked number bit for bit.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(r.distance(c.p), c.distance) << c.p.x << ", " << c.p.y;
}

TEST(GeometryConformance, FloatingPointEqualityAndHash) {
    EXPECT_EQ((Point{0.0, 1}), (Point{-0.0, 1}));
    // Zero and minus zero compare equal but have different bit patterns. A hash over the raw bits
    // would break the rule that equal keys hash equally, and a lookup in an unordered container
    // could then miss its entry.
    EXPECT_EQ(std::hash<Point>{}({0.0, 1}), std::hash<Point>{}({-0.0, 1}));
    EXPECT_EQ(std::hash<Rect>{}(rect(0.0, -0.0, 1, 2)), std::hash<Rect>{}(rect(-0.0, 0.0, 1, 2)));
    const Point notANumber{notNumber, 0};
    // Equality follows the floating-point rule, so a record holding a NaN is not even equal to
    // itself. Code that compares old and new values to detect a change will see one each time.
    EXPECT_FALSE(notANumber == notANumber);
    const Rect nanRect = rect(0, 0, notNumber, 1);
    EXPECT_FALSE(nanRect == nanRect);
    EXPECT_FALSE((Size{1, 2}) == (Size{2, 1}));
}

TEST(DisplayMappingConformance, DisplayPoint) {
    // The three pairs are the video size, the display's origin and the display's size. Here one
    // video pixel covers half a display unit on both axes, so (960, 540) maps to 100 + 480 = 580
    // and 50 + 270 = 320.
    const HelperDisplayMapping m{{1920, 1080}, {100, 50}, {960, 540}};
    struct Case {
        double x, y;
        Point expected;
    } cases[] = {
        {0, 0, {100, 50}},
        {-5, -5, {100, 50}},
        {960, 540, {580, 320}},
        // The last pixel, not the display's far corner.
        {1919, 1079, {1059.5, 589.5}},
        {1920, 1080, {1059.5, 589.5}},
        {5000, 5000, {1059.5, 589.5}},
        {-inf, inf, {100, 589.5}},
        {1919.5, 0, {1059.5, 50}},
    };
    // Input is clamped to 0 up to size minus one before it is scaled. So 1920 and 1919.5 both
    // become 1919, and 100 + 1919 / 2 = 1059.5. Infinities land on the same limits as other values
    // outside the range.
    for (const auto& c : cases) EXPECT_EQ(m.displayPoint(c.x, c.y), c.expected) << c.x << ", " << c.y;

    // A NaN passes through the clamp and spoils only its own axis: y is still 50 + 10 / 2 = 55.
    // The x value needs isnan because an equality check on a NaN would fail.
    const Point n = m.displayPoint(notNumber, 10);
    EXPECT_TRUE(std::isnan(n.x));
    EXPECT_EQ(n.y, 55);
}

// If either side of the video size is unusable, both coordinates fall back to the display's
// origin, not just the one on the bad axis. A NaN side must take this path too, which a plain
// "less than or equal to zero" test would not make it do.
TEST(DisplayMappingConformance, DisplayPointWithoutVideoGivesOrigin) {
    const Size sizes[] = {{0, 0}, {0, 1080}, {1920, 0}, {-1, 1080}, {notNumber, 1080}, {1920, notNumber}};
    for (const auto& size : sizes) {
        const HelperDisplayMapping m{size, {-1440, 30}, {1440, 900}};
        for (const auto& p : {Point{0, 0}, Point{500, 500}, Point{-5, 9999}})
            EXPECT_EQ(m.displayPoint(p.x, p.y), (Point{-1440, 30})) << size.width << " x " << size.height;
    }
}

// The reverse of displayPoint: subtract the display's origin, then multiply by video size over
// display size, here 2. So (2000, 1000) gives 1900 * 2 = 3800 and 950 * 2 = 1900, and points left
// of or above the display come out negative.
TEST(DisplayMappingConformance, VideoPoint) {
    const HelperDisplayMapping m{{1920, 1080}, {100, 50}, {960, 540}};
    EXPECT_EQ(m.videoPoint({580, 320}), (Point{960, 540}));
    EXPECT_EQ(m.videoPoint({100, 50}), (Point{0, 0}));
    // No clamping in this direction.
    EXPECT_EQ(m.videoPoint({2000, 1000}), (Point{3800, 1900}));
    EXPECT_EQ(m.videoPoint({0, 0}), (Point{-200, -100}));

    // In this direction the display's size is the divisor, so a side that is zero, negative or NaN
    // gives (0, 0) instead of an infinite or meaningless point.
    const Size displays[] = {{0, 540}, {960, 0}, {-960, 540}, {notNumber, 540}};
    for (const auto& display : displays) {
        const HelperDisplayMapping bad{{1920, 1080}, {100, 50}, display};
        EXPECT_EQ(bad.videoPoint({580, 320}), (Point{0, 0}));
    }
}

// One scale factor serves both sides, then each side is rounded down to an even number of at least
// 2. For 3024 x 1964 with a width limit of 2560, the height becomes about 1662.6 and then 1662.
// For 3 x 3 limited to 1, both sides scale to 1 and are raised to 2. A source side of zero or less
// gives 0 x 0 and skips that minimum.
TEST(DisplayMappingConformance, FittedVideoSize) {
    struct Case {
        double width, height, maxWidth, maxHeight;
        Size expected;
    } cases[] = {
        {1920, 1080, 2560, 0, {1920, 1080}}, // never scaled up
        {1920, 1080, 1280, 0, {1280, 720}},
        {1, 1, 2560, 0, {2, 2}},
        {3024, 1964, 2560, 0, {2560, 1662}},
        {1663, 1001, 0, 0, {1662, 1000}}, // odd sides round down to even
        {1663.7, 1000, 0, 0, {1662, 1000}},
        {1920, 1080, 0, 540, {960, 540}},
        {3840, 2160, 2560, 1080, {1920, 1080}}, // the tighter limit wins
        {1920, 1080, -1, -1, {1920, 1080}},     // limits of 0 or less limit nothing
        {3, 3, 1, 0, {2, 2}},
        {0, 1080, 2560, 0, {0, 0}},
        {0, 1080, 0, 0, {0, 0}},
        {1920, 0, 2560, 1440, {0, 0}},
        {-1920, 1080, 0, 0, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperDisplayMapping::fittedVideoSize(c.width, c.height, c.maxWidth, c.maxHeight), c.expected)
            << c.width << " x " << c.height << " max " << c.maxWidth << " x " << c.maxHeight;
}

TEST(DisplayMappingConformance, EqualityOverAllSixNumbers) {
    const HelperDisplayMapping a{{1920, 1080}, {0, 0}, {1440, 900}};
    HelperDisplayMapping b = a;
    EXPECT_EQ(a, b);
    // A change in the origin's y alone is enough to make two mappings unequal.
    b.displayOrigin.y = 1;
    EXPECT_NE(a, b);
}

TEST(HostClockConformance, NeverDecreasesWithinOrAcrossThreads) {
    double previous = HostClock::now();
    for (int i = 0; i < 100000; ++i) {
        const double t = HostClock::now();
        // Equal readings are allowed because two quick calls can fall on the same tick. ASSERT
        // stops at the first step backwards, where EXPECT could report up to 100000 failures.
        ASSERT_GE(t, previous);
        previous = t;
    }
    EXPECT_GT(HostClock::secondsPerTick(), 0);

    // A reading handed to another thread is never later than that thread's own next reading.
    std::atomic<double> handed{0};
    // The workers only raise this flag, and the main thread checks it once they have been joined,
    // so a failure is reported once and from one thread.
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // The shared value must be loaded before the clock is read. In the other order,
                // another thread could publish a later reading in between, and a correct clock
                // would look as if it had gone backwards. The acquire load pairs with the release
                // in the exchange below.
                const double seen = handed.load(std::memory_order_acquire);
                const double mine = HostClock::now();
                if (mine < seen) failed = true;
                double expected = handed.load(std::memory_order_relaxed);
                // This raises the shared value to the highest reading so far. A failed exchange
                // reloads expected, so the loop either tries again or stops once another thread
                // has stored a reading at least as late; the value never moves down.
                while (expected < mine &&
                       !handed.compare_exchange_weak(expected, mine, std::memory_order_release)) {
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(failed);
}

TEST(InputModelConformance, RawValues) {
    EXPECT_EQ(std::uint8_t(HelperMouseButton::left), 0);
    EXPECT_EQ(std::uint8_t(HelperMouseButton::right), 1);
    EXPECT_EQ(std::uint8_t(HelperMouseButton::middle), 2);
    EXPECT_EQ(helperMouseButton(0), HelperMouseButton::left);
    EXPECT_EQ(helperMouseButton(2), HelperMouseButton::middle);
    // An unknown number gives an empty result, not a default button. EXPECT_FALSE tests for
    // presence here: button 0 is a valid value even though its number is zero.
    for (int raw : {3, 4, 128, 255}) EXPECT_FALSE(helperMouseButton(std::uint8_t(raw))) << raw;

    EXPECT_EQ(std::int64_t(HelperScrollPhase::began), 1);
    EXPECT_EQ(std::int64_t(HelperScrollPhase::changed), 2);
    EXPECT_EQ(std::int64_t(HelperScrollPhase::ended), 4);
    EXPECT_EQ(helperScrollPhase(4), HelperScrollPhase::ended);
    // The phases are the single bits 1, 2 and 4, but they are matched as whole numbers.
    // Combinations such as 3 (1 + 2) and 5 (1 + 4) are therefore refused, not read as two phases
    // at once.
    for (std::int64_t raw : {0LL, 3LL, 5LL, 8LL, -1LL, 1LL << 40}) EXPECT_FALSE(helperScrollPhase(raw)) << raw;
}

TEST(InputModelConformance, ModifierSet) {
    EXPECT_EQ(HelperModifiers::shift.rawValue, 1);
    EXPECT_EQ(HelperModifiers::control.rawValue, 2);
    EXPECT_EQ(HelperModifiers::option.rawValue, 4);
    EXPECT_EQ(HelperModifiers::command.rawValue, 8);

    // A set built from a raw number keeps the bits that have no named modifier, so 0xFF comes back
    // unchanged.
    const HelperModifiers all(0xFF);
    EXPECT_EQ(all.rawValue, 0xFF);
    for (auto m : {HelperModifiers::shift, HelperModifiers::control, HelperModifiers::option, HelperModifiers::command})
        EXPECT_TRUE(all.contains(m));

    const HelperModifiers shiftCommand{HelperModifiers::shift, HelperModifiers::command};
    EXPECT_EQ(shiftCommand.rawValue, 9);
    EXPECT_TRUE(HelperModifiers{}.isEmpty());
    EXPECT_FALSE(shiftCommand.isEmpty());
    // The set here is 9, that is shift 1 plus command 8, and 0x0C is option 4 plus command 8.
    // Union with option gives 9 | 4 = 13, intersection gives 9 & 12 = 8, and symmetric difference
    // gives 9 ^ 12 = 5.
    EXPECT_EQ(shiftCommand.unionWith(HelperModifiers::option).rawValue, 13);
    EXPECT_EQ(shiftCommand.intersection(HelperModifiers(0x0C)).rawValue, 8);
    EXPECT_EQ(shiftCommand.symmetricDifference(HelperModifiers(0x0C)).rawValue, 5);
    EXPECT_TRUE(HelperModifiers::shift.isSubset(shiftCommand));
    EXPECT_FALSE(shiftCommand.isSubset(HelperModifiers::shift));
    EXPECT_TRUE(shiftCommand.isDisjoint(HelperModifiers{HelperModifiers::control, HelperModifiers::option}));
    HelperModifiers m(0x30); // unnamed bits are kept
    // Insert and remove touch only the bits they are given: 0x30 | 0x02 = 0x32, and clearing 0x10
    // leaves 0x22 with the unnamed 0x20 still set.
    m.insert(HelperModifiers::control);
    EXPECT_EQ(m.rawValue, 0x32);
    m.remove(HelperModifiers(0x10));
    EXPECT_EQ(m.rawValue, 0x22);
}

TEST(InputModelConformance, EventEquality) {
    using E = HelperInputEvent;
    // The move and the scroll start with the same two numbers, so they can differ only if the kind
    // of event takes part in the comparison.
    const E move12{E::MouseMove{1, 2}}, move13{E::MouseMove{1, 3}}, scroll12{E::Scroll{1, 2, 0, 0}};
    EXPECT_EQ(move12, (E{E::MouseMove{1, 2}}));
    EXPECT_NE(move12, move13);
    EXPECT_NE(move12, scroll12);
    EXPECT_NE((E{E::MouseButton{HelperMouseButton::left, true, 1, 2}}),
              (E{E::MouseButton{HelperMouseButton::left, false, 1, 2}}));
    EXPECT_NE((E{E::Key{8, true, HelperModifiers::command}}), (E{E::Key{8, true, HelperModifiers::control}}));
    EXPECT_EQ((E{E::Text{"h\u00E9llo"}}), (E{E::Text{"h\u00E9llo"}}));
    EXPECT_NE((E{E::Text{"a"}}), (E{E::Text{"A"}}));
    EXPECT_EQ((E{E::MouseMove{0.0, 1}}), (E{E::MouseMove{-0.0, 1}}));
}

// A press continues the run when it has the same button, comes at most 0.5 after the previous
// press and lies at most 6 away on each axis; otherwise the count returns to 1. The slop is not a
// straight-line distance: (100, 50) to (106, 44) is about 8.5 that way, yet it still counts 2. The
// count has no cap at double or triple clicks, and a NaN time fails the interval check and starts
// again.
TEST(ClickCounterConformance, Sequences) {
    using B = HelperMouseButton;
    struct Press {
        B button;
        double x, y, time;
        long count;
    };
    struct Case {
        const char* name;
        std::vector<Press> presses;
    } cases[] = {
        {"first press late", {{B::left, 0, 0, 1e9, 1}}},
        {"first press at zero", {{B::left, 0, 0, 0, 1}}},
        {"interval inclusive", {{B::left, 10, 10, 0, 1}, {B::left, 10, 10, 0.5, 2}}},
        {"interval exceeded", {{B::left, 10, 10, 0, 1}, {B::left, 10, 10, 0.5001, 1}}},
        {"button changed", {{B::left, 10, 10, 0, 1}, {B::right, 10, 10, 0.1, 1}}},
        {"slop inclusive", {{B::left, 100, 50, 0, 1}, {B::left, 106, 44, 0.1, 2}}},
        {"slop exceeded on x", {{B::left, 100, 50, 0, 1}, {B::left, 106.01, 50, 0.1, 1}}},
        {"slop exceeded on y", {{B::left, 100, 50, 0, 1}, {B::left, 100, 56.01, 0.1, 1}}},
        {"four quick presses",
         {{B::left, 0, 0, 0, 1}, {B::left, 0, 0, 0.1, 2}, {B::left, 0, 0, 0.2, 3}, {B::left, 0, 0, 0.3, 4}}},
        // Each press is measured against the one before, not the first.
        {"chained in time", {{B::left, 0, 0, 0, 1}, {B::left, 0, 0, 0.4, 2}, {B::left, 0, 0, 0.8, 3}}},
        {"chained in space", {{B::left, 100, 0, 0, 1}, {B::left, 105, 0, 0.1, 2}, {B::left, 110, 0, 0.2, 3}}},
        {"reset after a pause", {{B::right, 0, 0, 0, 1}, {B::right, 0, 0, 0.1, 2}, {B::right, 0, 0, 1.0, 1},
                                 {B::right, 0, 0, 1.2, 2}}},
        {"not-a-number time", {{B::left, 0, 0, 0, 1}, {B::left, 0, 0, notNumber, 1}}},
        {"middle button", {{B::middle, 0, 0, 0, 1}, {B::middle, 0, 0, 0.2, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own counter, because the last press and the count carry over between
        // calls. Within a case the presses must run in the order listed.
        ClickCounter counter(0.5, 6.0);
        for (const auto& p : c.presses) EXPECT_EQ(counter.registerPress(p.button, p.x, p.y, p.time), p.count);
    }
}

TEST(ClickCounterConformance, InitialAndStoredFields) {
    ClickCounter counter(0.5, 6.0);
    EXPECT_EQ(counter.interval, 0.5);
    EXPECT_EQ(counter.slop, 6.0);
    EXPECT_FALSE(counter.lastButton);
    // Minus infinity puts the first press an infinite time after the "previous" one, so it starts
    // a run without a separate check for the first call.
    EXPECT_EQ(counter.lastTime, -inf);
    EXPECT_EQ(counter.lastPoint, (Point{0, 0}));
    EXPECT_EQ(counter.count, 0);
    // A first press at the initial point still counts 1: minus infinity is never within the interval.
    EXPECT_EQ(counter.registerPress(HelperMouseButton::left, 0, 0, -1e300), 1);
    // A press that starts a new run still replaces the stored button, time and point, because the
    // next press is measured against it.
    counter.registerPress(HelperMouseButton::right, 7, 8, 3);
    EXPECT_EQ(counter.lastButton, HelperMouseButton::right);
    EXPECT_EQ(counter.lastTime, 3);
    EXPECT_EQ(counter.lastPoint, (Point{7, 8}));
    EXPECT_EQ(counter.count, 1);
}

// note returns true when the event continues a gesture and false when it begins one. endIfIdle
// returns true once, on the call that ends an active gesture, and false when nothing is active,
// however late the time is.
TEST(ScrollPhaseConformance, NoteAndEnd) {
    ScrollPhaseTracker tracker(0.1);
    EXPECT_FALSE(tracker.isActive());
    EXPECT_FALSE(tracker.endIfIdle(100));
    EXPECT_FALSE(tracker.note(0));
    EXPECT_TRUE(tracker.isActive());
    EXPECT_TRUE(tracker.note(0.05));
    EXPECT_FALSE(tracker.note(0.2)); // 0.15 after the last: a new gesture

    // 0.25, 1.25 and 1.5 are exact in binary, so the gap is exactly 0.25 and the boundary is
    // tested without rounding error.
    ScrollPhaseTracker exact(0.25);
    EXPECT_FALSE(exact.note(1));
    EXPECT_TRUE(exact.note(1.25)); // a gap of exactly idleGap continues
    EXPECT_FALSE(exact.endIfIdle(1.5)); // and does not yet end
    EXPECT_TRUE(exact.endIfIdle(1.5000001));
    EXPECT_FALSE(exact.isActive());
    EXPECT_FALSE(exact.endIfIdle(10));

    ScrollPhaseTracker ending(0.1);
    ending.note(0);
    EXPECT_FALSE(ending.endIfIdle(0.1));
    EXPECT_TRUE(ending.isActive());
    EXPECT_TRUE(ending.endIfIdle(0.101));
    EXPECT_FALSE(ending.endIfIdle(0.2));
    EXPECT_FALSE(ending.note(0.21)); // after an end the next event begins a gesture
}

TEST(WindowRecordsConformance, WindowInfoEquality) {
    HelperFocusInfo focus{"AXTextField", "", rect(1, 2, 3, 4), true, 7};
    // The initialiser is positional and must follow the order of the fields. The frame and title
    // bar are optional, and the changes below reach through the frame and the focus, so both must
    // be filled in here.
    HelperWindowInfo base{"Notes", 42, 9, rect(0, 0, 800, 600), rect(0, 0, 800, 28), 2.0,
                          {{1, rect(0, 0, 10, 10)}, {2, rect(5, 5, 10, 10)}}, focus};
    EXPECT_EQ(base, base);

    // Copies the base, applies one change and reports whether the copy is now unequal. The base
    // itself stays untouched, so the checks below do not depend on one another.
    auto differs = [&](auto change) {
        HelperWindowInfo other = base;
        change(other);
        return !(other == base);
    };
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { std::swap(w.windows[0], w.windows[1]); }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.focus->serial = 8; }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.focus.reset(); }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.frame.reset(); }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.titleBar.reset(); }));
    // There is no tolerance: a shift of 1e-9 makes the records differ, while minus zero in the
    // same field, further down, does not.
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.frame->origin.x = 1e-9; }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.pixelsPerPoint = 2.0000001; }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.windows.pop_back(); }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.appName = "notes"; }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.pid = 43; }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.windowID = 10; }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.focus->subrole = "AXSearchField"; }));
    EXPECT_TRUE(differs([](HelperWindowInfo& w) { w.focus->isTextInput = false; }));
    EXPECT_FALSE(differs([](HelperWindowInfo& w) { w.frame->origin.x = -0.0; }));

    HelperWindowInfo defaults;
    defaults.appName = "A";
    EXPECT_FALSE(defaults.frame || defaults.titleBar || defaults.focus);
}

// A selection is visible when it is supported, its length is not zero and both end rectangles have
// a height above zero. The widths stay at 5, so only the heights vary, and 0.5 is enough because
// nothing is rounded to whole units.
TEST(WindowRecordsConformance, VisibleSelection) {
    struct Case {
        bool supported;
        std::uint32_t length;
        double startHeight, endHeight;
        bool visible;
    } cases[] = {
        {true, 3, 10, 10, true},  {true, 0, 10, 10, false},  {true, 3, 0, 10, false},
        {true, 3, 10, 0, false},  {false, 3, 10, 10, false}, {true, 3, -1, 10, false},
        {true, 1, 0.5, 0.5, true},
    };
    for (const auto& c : cases) {
        const HelperSelectionInfo info{c.supported, 4, c.length, rect(0, 0, 5, c.startHeight),
                                       rect(0, 0, 5, c.endHeight)};
        EXPECT_EQ(info.hasVisibleSelection(), c.visible)
            << c.supported << " " << c.length << " " << c.startHeight << " " << c.endHeight;
    }
    const HelperSelectionInfo a{true, 1, 2, rect(0, 0, 1, 1), rect(0, 0, 1, 1)};
    HelperSelectionInfo b = a;
    b.location = 2;
    EXPECT_NE(a, b);
}

TEST(WindowRecordsConformance, SelectionEndAndCommands) {
    EXPECT_EQ(helperSelectionEnd(0), HelperSelectionEnd::start);
    EXPECT_EQ(helperSelectionEnd(1), HelperSelectionEnd::end);
    for (int raw : {2, 3, 255}) EXPECT_FALSE(helperSelectionEnd(std::uint8_t(raw))) << raw;

    using C = HelperWindowCommand;
    EXPECT_NE((C{C::SelectionAdjust{HelperSelectionEnd::start, true, true}}),
              (C{C::SelectionAdjust{HelperSelectionEnd::start, true, false}}));
    EXPECT_EQ((C{C::SelectionAdjust{HelperSelectionEnd::end, false, true}}),
              (C{C::SelectionAdjust{HelperSelectionEnd::end, false, true}}));
    // Both commands carry the same two numbers, so the kind of command has to decide. The same
    // holds for MoveBegin and MoveEnd, which are built here with no payload.
    EXPECT_NE((C{C::MoveTo{1, 2}}), (C{C::SizeTo{1, 2}}));
    EXPECT_NE((C{C::Tile{WindowTileAction::left}}), (C{C::Tile{WindowTileAction::right}}));
    EXPECT_NE((C{C::SelectionSet{HelperSelectionEnd::start, 1, 2}}), (C{C::SelectionSet{HelperSelectionEnd::end, 1, 2}}));
    EXPECT_NE((C{C::MoveBegin{}}), (C{C::MoveEnd{}}));
    EXPECT_EQ((C{C::SelectionQuery{}}), (C{C::SelectionQuery{}}));
}
