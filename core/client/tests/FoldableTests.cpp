/*
 * Pins down the geometry of a two-panel foldable device drawn inside an available area. The first
 * tests fix the panel figures and the string forms of the enums, and the later ones build expected
 * rectangles from those figures. DeviceLayout splits the active panel into a remote part and a
 * controls part, while KivPreview centres a frame with whole-number edges inside a margin and
 * finds a screen's density from its pixel size. The tests share no mutable state, so their order
 * does not matter. Zero, negative, infinite and NaN inputs recur because the functions answer them
 * differently.
 */
#include "core/client/DeviceLayout.hpp"
#include "core/client/FoldMode.hpp"
#include "core/client/KivMetrics.hpp"
#include "core/client/KivPreset.hpp"
#include "core/client/KivPreview.hpp"
#include "core/client/KivPreviewMode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

using namespace veltrik;

namespace {

// NaN compares unequal even to itself, so it can serve as an input here but not as an expected
// value.
constexpr double notNumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Allows 0.05 per field, because the expected numbers passed in are rounded to one or two
// decimals. The label tells which case failed.
void expectNear(const Rect& actual, const Rect& expected, const char* what) {
    EXPECT_NEAR(actual.origin.x, expected.origin.x, 0.05) << what;
    EXPECT_NEAR(actual.origin.y, expected.origin.y, 0.05) << what;
    EXPECT_NEAR(actual.size.width, expected.size.width, 0.05) << what;
    EXPECT_NEAR(actual.size.height, expected.size.height, 0.05) << what;
}

} // namespace

// The aspects and inches follow from pixels and density: 2670 / 1878 gives the inner aspect
// 1.4217, and 2670 / 430 the inner width of 6.2093 inches. EXPECT_EQ compares doubles exactly, so
// even a change in the order of arithmetic can fail here in the last digit.
TEST(KivMetrics, PanelFigures) {
    EXPECT_EQ(KivMetrics::innerPixels, (Size{2670, 1878}));
    EXPECT_EQ(KivMetrics::innerPPI, 430);
    EXPECT_EQ(KivMetrics::outerPixels, (Size{1398, 2034}));
    EXPECT_EQ(KivMetrics::outerPPI, 460);
    // The diagonals are nominal: the inner inches give sqrt(6.2093^2 + 4.3674^2), about 7.59
    // rather than 7.6. Sizes worked out from the diagonal therefore differ a little from sizes
    // worked out from the inches.
    EXPECT_EQ(KivMetrics::innerDiagonal, 7.6);
    EXPECT_EQ(KivMetrics::outerDiagonal, 5.4);
    EXPECT_EQ(KivMetrics::innerAspect, 1.4217252396166133);
    EXPECT_EQ(KivMetrics::outerAspect, 0.6873156342182891);
    EXPECT_EQ(KivMetrics::innerInches, (Size{6.209302325581396, 4.367441860465116}));
    EXPECT_EQ(KivMetrics::outerInches, (Size{3.0391304347826087, 4.421739130434783}));
    EXPECT_EQ(KivMetrics::controlsShare, 0.18);
}

TEST(FoldableEnums, RawValuesAndTitles) {
    EXPECT_EQ(rawValue(FoldMode::unfolded), "unfolded");
    EXPECT_EQ(rawValue(FoldMode::laptopPose), "laptopPose");
    EXPECT_EQ(rawValue(FoldMode::closed), "closed");
    EXPECT_EQ(rawValue(KivPreset::native), "native");
    EXPECT_EQ(rawValue(KivPreset::inner), "inner");
    EXPECT_EQ(rawValue(KivPreset::outer), "outer");
    EXPECT_EQ(rawValue(KivPreviewMode::off), "off");
    EXPECT_EQ(rawValue(KivPreviewMode::trueSize), "trueSize");
    EXPECT_EQ(rawValue(KivPreviewMode::scaledShape), "scaledShape");
    EXPECT_EQ(title(KivPreviewMode::off), "Off");
    EXPECT_EQ(title(KivPreviewMode::trueSize), "Kiv true size");
    EXPECT_EQ(title(KivPreviewMode::scaledShape), "Kiv shape, scaled");
    // Parsing must invert rawValue for each listed value, so a renamed string has to change on
    // both sides.
    for (auto m : allFoldModes) EXPECT_EQ(foldMode(rawValue(m)), m);
    for (auto p : allKivPresets) EXPECT_EQ(kivPreset(rawValue(p)), p);
    for (auto m : allKivPreviewModes) EXPECT_EQ(kivPreviewMode(rawValue(m)), m);
    // Parsing is exact, with no trimming, prefix match or case folding. "Off" is a title and not a
    // raw value, and "truesize" misses only by its capital.
    for (const char* bad : {"Closed", "laptop", "", " inner", "Off", "truesize"}) {
        EXPECT_EQ(foldMode(bad), std::nullopt) << bad;
        EXPECT_EQ(kivPreset(bad), std::nullopt) << bad;
        EXPECT_EQ(kivPreviewMode(bad), std::nullopt) << bad;
    }
    // The hash is that of the raw string, so it changes if the string does.
    EXPECT_EQ(std::hash<KivPreset>{}(KivPreset::inner), std::hash<std::string_view>{}("inner"));
    EXPECT_EQ((std::unordered_set<FoldMode>{FoldMode::closed, FoldMode::closed}.size()), 1u);
}

TEST(DeviceLayout, TrueSizeAndAspectFit) {
    // The diagonal is 7.6 * 264 = 2006.4 points. Dividing by sqrt(1 + aspect^2), about 1.738,
    // gives the height 1154.3, and the height times the aspect gives the width 1641.1.
    const Size inner = DeviceLayout::trueSize(7.6, KivMetrics::innerAspect, 264);
    EXPECT_NEAR(inner.width, 1641.1, 0.05);
    EXPECT_NEAR(inner.height, 1154.3, 0.05);
    EXPECT_EQ(inner.width, KivMetrics::innerAspect * inner.height);
    // The first row is a 3-4-5 triangle: 5 inches at 100 per inch is a diagonal of 500, and aspect
    // 0.75 makes it 300 x 400. In the other rows one figure is zero, negative or not finite, and
    // the whole size collapses to zero.
    struct Case {
        double diagonal, aspect, ppi;
        Size expected;
    } cases[] = {
        {5, 0.75, 100, {300, 400}}, {0, 1, 100, {0, 0}},       {-1, 1, 100, {0, 0}},     {5, 0, 100, {0, 0}},
        {5, -1, 100, {0, 0}},       {5, 0.75, 0, {0, 0}},       {5, 0.75, -3, {0, 0}},    {notNumber, 1, 100, {0, 0}},
        {inf, 1, 100, {0, 0}},      {5, notNumber, 100, {0, 0}}, {5, 0.75, notNumber, {0, 0}}, {5, 0.75, inf, {0, 0}},
    };
    for (const auto& c : cases) {
        const Size s = DeviceLayout::trueSize(c.diagonal, c.aspect, c.ppi);
        EXPECT_NEAR(s.width, c.expected.width, 1e-9) << c.diagonal << " " << c.aspect << " " << c.ppi;
        EXPECT_NEAR(s.height, c.expected.height, 1e-9) << c.diagonal << " " << c.aspect << " " << c.ppi;
    }

    // The fit takes the full width or the full height and centres the rest. Aspect 2 in 1000 x 800
    // is 500 high, leaving 150 above and below; aspect 0.5 is 400 wide, leaving 300 on each side.
    EXPECT_EQ(DeviceLayout::aspectFit(2, {1000, 800}), (Rect{{0, 150}, {1000, 500}}));
    EXPECT_EQ(DeviceLayout::aspectFit(0.5, {1000, 800}), (Rect{{300, 0}, {400, 800}}));
    EXPECT_EQ(DeviceLayout::aspectFit(1.25, {1000, 800}), (Rect{{0, 0}, {1000, 800}}));
    // A bad aspect or a bad area gives an empty rectangle at the origin, so no NaN reaches the
    // caller.
    for (auto [aspect, size] : {std::pair{0.0, Size{10, 10}}, {-1.0, Size{10, 10}}, {notNumber, Size{10, 10}},
                                {inf, Size{10, 10}}, {1.0, Size{0, 10}}, {1.0, Size{10, -1}}, {1.0, Size{inf, 10}}})
        EXPECT_EQ(DeviceLayout::aspectFit(aspect, size), Rect{}) << aspect;
}

TEST(DeviceLayout, SplitsTheActivePanel) {
    const Size area{1000, 800};
    {
        // Native takes the whole area as its panel. Unfolded has no controls, yet their rectangle
        // still sits on the bottom edge with height 0 instead of being all zero.
        const auto l = DeviceLayout::layout(FoldMode::unfolded, KivPreset::native, std::nullopt, area);
        EXPECT_EQ(l.activeBounds, (Rect{{0, 0}, {1000, 800}}));
        EXPECT_EQ(l.remoteRect, (Rect{{0, 0}, {1000, 800}}));
        EXPECT_EQ(l.controlsRect, (Rect{{0, 800}, {1000, 0}}));
    }
    {
        // 1.25 is below the inner aspect: as wide as the area.
        const auto l = DeviceLayout::layout(FoldMode::unfolded, KivPreset::inner, std::nullopt, area);
        // The height is 1000 / 1.4217 = 703.4, and half of the remaining 96.6 is the top offset of
        // 48.3.
        expectNear(l.activeBounds, {{0, 48.3}, {1000, 703.4}}, "inner");
        EXPECT_EQ(l.remoteRect, l.activeBounds);
        EXPECT_EQ(l.controlsRect.size.height, 0);
        EXPECT_EQ(l.controlsRect.origin.y, l.activeBounds.maxY());
    }
    {
        // The laptop pose splits the panel at half its height: the remote picture above, the
        // controls below.
        const auto l = DeviceLayout::layout(FoldMode::laptopPose, KivPreset::native, std::nullopt, area);
        EXPECT_EQ(l.remoteRect, (Rect{{0, 0}, {1000, 400}}));
        EXPECT_EQ(l.controlsRect, (Rect{{0, 400}, {1000, 400}}));
    }
    // Closed ignores the preset: the outer panel, controls 18 % at the bottom.
    const auto closed = DeviceLayout::layout(FoldMode::closed, KivPreset::outer, std::nullopt, area);
    // The outer panel is taller than the area's shape, so height limits it: 800 * 0.6873 is about
    // 549.9 wide. The controls take 800 * 0.18 = 144 and leave 656 for the remote part.
    const double w = 800 * KivMetrics::outerAspect;
    EXPECT_EQ(closed.activeBounds, (Rect{{(1000 - w) * 0.5, 0}, {w, 800}}));
    EXPECT_EQ(closed.remoteRect, (Rect{{(1000 - w) * 0.5, 0}, {w, 800 - 800 * 0.18}}));
    EXPECT_EQ(closed.controlsRect, (Rect{{(1000 - w) * 0.5, 800 - 800 * 0.18}, {w, 800 * 0.18}}));
    for (auto preset : {KivPreset::native, KivPreset::inner})
        EXPECT_EQ(DeviceLayout::layout(FoldMode::closed, preset, std::nullopt, area), closed);
    EXPECT_EQ(DeviceLayout::layout(FoldMode::unfolded, KivPreset::outer, std::nullopt, area).activeBounds,
              closed.activeBounds);

    // 264 points per inch: the real size when it fits, shrunk uniformly when not.
    {
        const auto l = DeviceLayout::layout(FoldMode::unfolded, KivPreset::inner, 264, {2000, 1500});
        // The 1641.1 x 1154.3 panel fits in 2000 x 1500 and is centred, with (2000 - 1641.1) / 2 =
        // 179.45 on the left.
        expectNear(l.activeBounds, {{179.45, 172.85}, {1641.1, 1154.3}}, "real size");
        const auto small = DeviceLayout::layout(FoldMode::unfolded, KivPreset::inner, 264, area);
        EXPECT_NEAR(small.activeBounds.size.width, 1000, 1e-9);
        EXPECT_NEAR(small.activeBounds.size.width / small.activeBounds.size.height, KivMetrics::innerAspect, 1e-12);
        // The outer panel at 100 per inch is only about 306 x 445, well inside the area, and must
        // keep that size rather than grow to fill it.
        const auto laptop = DeviceLayout::layout(FoldMode::laptopPose, KivPreset::outer, 100, area);
        const Size real = DeviceLayout::trueSize(5.4, KivMetrics::outerAspect, 100);
        EXPECT_EQ(laptop.activeBounds.size, real) << "never enlarged";
        EXPECT_EQ(laptop.remoteRect.size.height, real.height * 0.5);
    }
    // A figure that is zero, negative or not finite behaves like none.
    const auto fitted = DeviceLayout::layout(FoldMode::laptopPose, KivPreset::inner, std::nullopt, area);
    for (double ppi : {0.0, -264.0, notNumber, inf})
        EXPECT_EQ(DeviceLayout::layout(FoldMode::laptopPose, KivPreset::inner, ppi, area), fitted) << ppi;
    // An empty or unusable area gives all-zero rectangles.
    for (Size s : {Size{0, 800}, Size{1000, 0}, Size{-5, 800}, Size{notNumber, 800}, Size{1000, inf}})
        for (auto mode : allFoldModes)
            EXPECT_EQ(DeviceLayout::layout(mode, KivPreset::native, 264, s), DeviceLayout{}) << s.width;
}

TEST(KivPreview, Frames) {
    EXPECT_EQ(KivPreview::defaultCornerRadius, 12.0);
    EXPECT_EQ(KivPreview::panelInches(KivPreset::outer), KivMetrics::outerInches);
    EXPECT_EQ(KivPreview::panelInches(KivPreset::inner), KivMetrics::innerInches);
    EXPECT_EQ(KivPreview::panelInches(KivPreset::native), KivMetrics::innerInches);

    // Available 1000 x 744: fit 161.05; 32.5 rounds up.
    const auto scaled = KivPreview::frame(KivPreviewMode::scaledShape, KivPreset::inner, 200, {1024, 768});
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->rect, (Rect{{12, 33}, {1000, 703}}));
    EXPECT_NEAR(scaled->cornerRadius, 25.77, 0.01);
    // The radius is 0.16 inch at the unrounded fit, so it doesn't follow the rounding of the
    // rectangle. The 200 passed in has no effect in the scaled mode.
    EXPECT_EQ(scaled->cornerRadius, 1000 / KivMetrics::innerInches.width * 0.16);
    EXPECT_FALSE(scaled->shrunkToFit);
    EXPECT_EQ(scaled->pointsPerInch, std::nullopt);

    // The fit for this panel is 744 / 4.4217 = 168.26 per inch, so 132 can be shown at true size:
    // 401.2 x 583.7 rounds to 401 x 584, and x = 311.5 rounds to 312.
    const auto real = KivPreview::frame(KivPreviewMode::trueSize, KivPreset::outer, 132, {1024, 768});
    ASSERT_TRUE(real);
    EXPECT_EQ(real->rect, (Rect{{312, 92}, {401, 584}}));
    EXPECT_EQ(real->cornerRadius, 132 * 0.16);
    EXPECT_FALSE(real->shrunkToFit);
    EXPECT_EQ(real->pointsPerInch, 132);

    // 200 exceeds the fit of 168.26, so the frame shrinks to it. No density is reported then,
    // because the picture is no longer at true size.
    const auto shrunk = KivPreview::frame(KivPreviewMode::trueSize, KivPreset::outer, 200, {1024, 768});
    ASSERT_TRUE(shrunk);
    const double fit = 744 / KivMetrics::outerInches.height;
    EXPECT_EQ(shrunk->cornerRadius, fit * 0.16);
    EXPECT_EQ(shrunk->rect.size, (Size{std::round(KivMetrics::outerInches.width * fit), 744}));
    EXPECT_TRUE(shrunk->shrunkToFit);
    EXPECT_EQ(shrunk->pointsPerInch, std::nullopt);

    // Without a usable figure the true-size preview is the scaled shape; a figure of zero or
    // below is passed back, as the figure the caller gave.
    const auto shape = KivPreview::frame(KivPreviewMode::scaledShape, KivPreset::outer, std::nullopt, {1024, 768});
    for (std::optional<double> p : {std::optional<double>{}, std::optional<double>{notNumber}, std::optional{0.0},
                                    std::optional{-5.0}}) {
        auto f = KivPreview::frame(KivPreviewMode::trueSize, KivPreset::outer, p, {1024, 768});
        ASSERT_TRUE(f);
        EXPECT_EQ(f->rect, shape->rect);
        EXPECT_FALSE(f->shrunkToFit);
        // NaN is reported as no figure, while 0 and -5 come back unchanged; the test must ask
        // isnan because NaN would not equal itself.
        EXPECT_EQ(f->pointsPerInch, p && !std::isnan(*p) ? p : std::nullopt);
    }
    // Infinity counts as a figure too large to fit, so the frame is marked as shrunk.
    // DeviceLayout::layout differs here and treats infinity as no figure.
    const auto infinite = KivPreview::frame(KivPreviewMode::trueSize, KivPreset::outer, inf, {1024, 768});
    EXPECT_TRUE(infinite->shrunkToFit);
    EXPECT_EQ(infinite->rect, shape->rect);

    // The margin never leaves less than a point.
    const auto tiny = KivPreview::frame(KivPreviewMode::scaledShape, KivPreset::inner, std::nullopt, {10, 10});
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->cornerRadius, 1 / KivMetrics::innerInches.width * 0.16);
    EXPECT_EQ(tiny->rect, (Rect{{5, 5}, {1, 1}}));

    for (Size s : {Size{1024, 0}, Size{0, 768}, Size{-1, 768}, Size{notNumber, 768}, Size{1024, inf}})
        EXPECT_EQ(KivPreview::frame(KivPreviewMode::scaledShape, KivPreset::inner, 132, s), std::nullopt) << s.width;
    EXPECT_EQ(KivPreview::frame(KivPreviewMode::off, KivPreset::inner, 132, {1024, 768}), std::nullopt);
}

// Width and height are in pixels and are not multiplied by the scale; only the resulting density
// is divided by it. That is why the row with scale 1 gives 264 where rows with scale 2 give 132.
TEST(KivPreview, ScreenLookup) {
    struct Case {
        // Either orientation matches, and sizes are rounded first, so 2266.4 x 1487.6 finds the
        // 2266 x 1488 entry. The row with 1e300 guards the conversion of values too large for an
        // integer.
        double width, height, scale;
        std::optional<double> expected;
    } cases[] = {
        {1668, 2388, 2, 132},          {2388, 1668, 2, 132},        {2732, 2048, 2, 132},
        {2752, 2064, 1, 264},          {2420, 1668, 2, 132},        {2360, 1640, 2, 132},
        {2160, 1620, 2, 132},          {1488, 2266, 2, 163},        {2266.4, 1487.6, 2, 163},
        {1920, 1080, 2, std::nullopt}, {2388, 1668, 0, std::nullopt}, {2388, 1668, -2, std::nullopt},
        {2388, 1668, notNumber, std::nullopt}, {2388, 1668, inf, std::nullopt},
        {notNumber, 1668, 2, std::nullopt},    {2388, inf, 2, std::nullopt},
        {-2388, -1668, 2, std::nullopt},       {1e300, 1668, 2, std::nullopt},
        {0, 0, 2, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KivPreview::pointsPerInch(c.width, c.height, c.scale), c.expected)
            << c.width << " x " << c.height << " @" << c.scale;
}
