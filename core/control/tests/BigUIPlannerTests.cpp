/*
 * Checks plan() through tables of mode lists, then the BigUIMode comparisons and the level
 * constants. The first table compares sizes as text for both levels, and the second compares ids,
 * because its modes share one point size and only the id shows which was kept. The remaining tests
 * cover refused input and single fields.
 */
#include "core/control/BigUIPlanner.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace veltrik;

namespace {

// A usable 60 Hz HiDPI mode at twice the points.
BigUIMode hidpi(std::int32_t id, std::int64_t w, std::int64_t h, double refresh = 60) {
    // The values follow the field order of BigUIMode, so reordering its fields breaks this and the
    // braced modes below.
    return {id, w, h, 2 * w, 2 * h, true, refresh};
}

// Serves as the default display; its width of 1512 sets the targets and its shape the aspect that
// candidates must match.
const BigUIMode native = hidpi(1, 1512, 982);

// An empty result becomes "none", so the tables can expect it like any size.
std::string size(const std::optional<BigUIMode>& m) {
    return m ? std::to_string(m->width) + "x" + std::to_string(m->height) : "none";
}

} // namespace

TEST(BigUIPlanner, PicksTheModeNearestEachLevelsShareOfTheNativeWidth) {
    const std::vector<BigUIMode> laptop{native, hidpi(2, 1352, 878), hidpi(3, 1147, 745), hidpi(4, 1024, 665)};
    struct Case {
        const char* name;
        std::vector<BigUIMode> modes;
        std::string level1, level2;
        // Rows that leave this out are planned for the 1512x982 display.
        BigUIMode display = native;
    };
    // In the laptop row 1352 is 66.8 from the first target and 1147 is 138.2, so level 1 takes
    // 1352. For level 2, 1147 is 58.36 away and 1024 is 64.64. With a single fit mode both levels
    // choose it, and level 2 keeps it because nothing narrower exists.
    const Case cases[] = {
        // 1285.2 and 1088.64 are the targets; the native mode itself is never a candidate.
        {"laptop", laptop, "1352x878", "1147x745"},
        {"one narrower mode serves both levels", {native, hidpi(2, 1352, 878)}, "1352x878", "1352x878"},
        {"level 2 steps below level 1's pick", {hidpi(2, 1300, 844), hidpi(3, 1200, 779)}, "1300x844", "1200x779"},
        // 4:3 on a 1512x982 display, not HiDPI, not usable: none of them may be chosen.
        {"only unfit modes",
         {hidpi(5, 1280, 960), {6, 1352, 878, 1352, 878, true, 60}, {7, 1147, 745, 2294, 1490, false, 60}},
         "none", "none"},
        {"unfit modes beside a fit one",
         {hidpi(5, 1280, 960), {6, 1285, 834, 1285, 834, true, 60}, {7, 1290, 838, 2580, 1676, false, 60},
          hidpi(8, 1147, 745)},
         "1147x745", "1147x745"},
        {"no modes", {}, "none", "none"},
        // 840 and 860 are both 10 from 850: the wider stays, whatever the order of the list.
        {"a tie keeps the wider", {hidpi(2, 840, 546), hidpi(3, 860, 559)}, "860x559", "840x546", hidpi(1, 1000, 650)},
        {"a tie keeps the wider, listed widest first", {hidpi(3, 860, 559), hidpi(2, 840, 546)}, "860x559", "840x546",
         hidpi(1, 1000, 650)},
        // On a 1.6 display: 800x491 is 1.8 % off the aspect, 850x520 2.2 %.
        {"the aspect within 2 %", {hidpi(3, 850, 520), hidpi(2, 800, 491)}, "800x491", "800x491", hidpi(1, 1000, 625)},
        {"a mode without height", {{2, 850, 0, 1700, 0, true, 60}, hidpi(3, 700, 437)}, "700x437", "700x437",
         hidpi(1, 1000, 625)},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since the expectations below are shared by all
        // rows.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(size(BigUIPlanner::plan(1, c.display, c.modes)), c.level1);
        EXPECT_EQ(size(BigUIPlanner::plan(2, c.display, c.modes)), c.level2);
    }
}

TEST(BigUIPlanner, EqualSizesKeepTheFasterOrLargerMode) {
    struct Case {
        const char* name;
        std::vector<BigUIMode> modes;
        std::int32_t id;
    };
    // An entry replaces the held one if it is better in either field, so in the last two rows,
    // where each mode leads in one field, the later one is kept.
    const Case cases[] = {
        {"120 Hz after 60 Hz", {hidpi(2, 1352, 878, 60), hidpi(3, 1352, 878, 120)}, 3},
        {"120 Hz before 60 Hz", {hidpi(2, 1352, 878, 120), hidpi(3, 1352, 878, 60)}, 2},
        {"larger backing store", {hidpi(2, 1352, 878), {3, 1352, 878, 4056, 2634, true, 60}}, 3},
        {"an exact copy keeps the first", {hidpi(2, 1352, 878), {3, 1352, 878, 2704, 1756, true, 60}}, 2},
        // Either a faster refresh or a larger backing store is enough to win.
        {"faster with a smaller backing store", {hidpi(2, 1352, 878, 60), {3, 1352, 878, 2000, 1300, true, 120}}, 3},
        {"larger backing store at a slower refresh", {hidpi(2, 1352, 878, 120), {3, 1352, 878, 4056, 2634, true, 60}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pick = BigUIPlanner::plan(1, native, c.modes);
        // Stops the test before an empty result is dereferenced.
        ASSERT_TRUE(pick);
        EXPECT_EQ(pick->id, c.id);
    }
}

TEST(BigUIPlanner, LevelsAndNativeSizesOutsideTheRangeGiveNone) {
    const std::vector<BigUIMode> modes{hidpi(2, 1352, 878)};
    // Level 0 has a name and a factor in the tables, yet plan() gives no mode for it.
    EXPECT_FALSE(BigUIPlanner::plan(0, native, modes));
    EXPECT_FALSE(BigUIPlanner::plan(3, native, modes));
    EXPECT_FALSE(BigUIPlanner::plan(-1, native, modes));
    // Zero sizes must be refused early, because the aspect is divided by the height and later used
    // as a divisor itself.
    EXPECT_FALSE(BigUIPlanner::plan(1, {1, 0, 982, 0, 0, true, 60}, modes));
    EXPECT_FALSE(BigUIPlanner::plan(1, {1, 1512, 0, 0, 0, true, 60}, modes));
    // Only the native size is read: an unusable, non-HiDPI native mode plans all the same.
    EXPECT_EQ(size(BigUIPlanner::plan(1, {9, 1512, 982, 1, 1, false, 0}, modes)), "1352x878");
}

TEST(BigUIMode, HiDPIAndEqualityLookAtEveryField) {
    // As many pixels as points is not HiDPI; the comparison is strict.
    EXPECT_FALSE((BigUIMode{1, 1512, 982, 1512, 982, true, 60}.isHiDPI()));
    EXPECT_TRUE((BigUIMode{1, 1512, 982, 3024, 1964, true, 60}.isHiDPI()));
    const BigUIMode base{1, 1512, 982, 3024, 1964, true, 60};
    EXPECT_EQ(base, (BigUIMode{1, 1512, 982, 3024, 1964, true, 60}));
    // Each function changes one field to a value that differs from the base, so a field left out
    // of the equality would fail here.
    for (auto change : std::vector<void (*)(BigUIMode&)>{
             [](BigUIMode& m) { m.id = 2; }, [](BigUIMode& m) { m.width = 1; }, [](BigUIMode& m) { m.height = 1; },
             [](BigUIMode& m) { m.pixelWidth = 1; }, [](BigUIMode& m) { m.pixelHeight = 1; },
             [](BigUIMode& m) { m.usable = false; }, [](BigUIMode& m) { m.refresh = 120; }}) {
        BigUIMode other = base;
        change(other);
        EXPECT_NE(base, other);
    }
    // Names and factors share the level as index, so both arrays must keep the same order.
    EXPECT_EQ(BigUIPlanner::levelNames[0], "Normal");
    EXPECT_EQ(BigUIPlanner::widthFactors[0], 1.0);
    EXPECT_EQ(BigUIPlanner::widthFactors[1], 0.85);
    EXPECT_EQ(BigUIPlanner::levelNames[1], "Large");
    EXPECT_EQ(BigUIPlanner::levelNames[2], "Larger");
    EXPECT_EQ(BigUIPlanner::widthFactors[2], 0.72);
}
