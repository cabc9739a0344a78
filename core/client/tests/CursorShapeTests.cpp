/*
 * Checks how a cursor's alpha picture is measured and judged as a resize arrow, a text cursor or
 * something else. The helpers draw pictures whose box, symmetry, angle and thickness can be worked
 * out by hand, and the tests compare those numbers with the analysis. Most shapes sit close to a
 * rule they meet or break, so a changed limit shows up as a changed verdict. Later tests cover the
 * summary text, including rounding and locale, and the conversions between axes and their names,
 * symbols and angles.
 */
#include "core/client/CursorShape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <random>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace veltrik;

namespace {

// Pixels drawn at the default alpha of 255 count as opaque, while those at threshold - 1 = 127 do
// not.
constexpr std::uint8_t threshold = 128;

// An alpha picture drawn pixel by pixel.
struct Bitmap {
    std::int64_t width, height;
    std::vector<std::uint8_t> alpha;

    Bitmap(std::int64_t w, std::int64_t h) : width(w), height(h), alpha(std::size_t(w * h), 0) {}
    // Rows are stored one after another and nothing checks the range: an x equal to the width
    // lands in the next row, or past the buffer in the last one.
    void set(std::int64_t x, std::int64_t y, std::uint8_t a = 255) { alpha[std::size_t(y * width + x)] = a; }
    // Swaps the axes, so the 24 x 10 horizontal arrow becomes a 10 x 24 vertical one and its
    // expected angle goes from 0 to 90.
    Bitmap transposed() const {
        Bitmap t(height, width);
        for (std::int64_t y = 0; y < height; ++y)
            for (std::int64_t x = 0; x < width; ++x) t.set(y, x, alpha[std::size_t(y * width + x)]);
        return t;
    }
    // Column x moves to width - 1 - x, which turns the 45 degree diagonal into the -45 degree one
    // with the same pixel count.
    Bitmap mirrored() const {
        Bitmap m(width, height);
        for (std::int64_t y = 0; y < height; ++y)
            for (std::int64_t x = 0; x < width; ++x) m.set(width - 1 - x, y, alpha[std::size_t(y * width + x)]);
        return m;
    }
    // The hot spot is measured against pixel edges, not pixel centres: for the 24 x 10 arrow, 12,5
    // is the exact middle and gives an offset of 0.
    CursorAnalysis analyze(std::int64_t hotX, std::int64_t hotY) const {
        return CursorShape::analyze(alpha, width, height, hotX, hotY, threshold);
    }
    bool isIBeam() const { return CursorShape::isIBeam(alpha, width, height, threshold); }
};

// A bar 30 long and 3 thick, in a 32 x 5 picture.
Bitmap bar() {
    Bitmap b(32, 5);
    for (int x = 1; x <= 30; ++x)
        for (int y = 1; y <= 3; ++y) b.set(x, y);
    return b;
}

// A two-headed horizontal arrow 24 x 10: a shaft 2 thick, heads widening to 10 over 5 columns.
Bitmap horizontalArrow() {
    Bitmap b(24, 10);
    for (int x = 0; x < 24; ++x) {
        // Distance to the nearer end column, so both heads come out alike. Columns 0 to 4 are 2,
        // 4, 6, 8 and 10 pixels tall, and column 5 drops back to the shaft's 2.
        const int fromEnd = std::min(x, 23 - x);
        const int spread = fromEnd < 5 ? fromEnd : 0;
        for (int y = 4 - spread; y <= 5 + spread; ++y) b.set(x, y);
    }
    return b;
}

// A line 2 to 3 pixels thick from the top-left to the bottom-right corner of 16 x 16.
Bitmap diagonal() {
    Bitmap b(16, 16);
    for (int i = 0; i < 16; ++i) {
        b.set(i, i);
        // The last step has no neighbours to draw, as i + 1 would be 16 and outside the picture.
        // Drawing on both sides of the corner line keeps the shape symmetric, so its angle is
        // exactly 45.
        if (i < 15) {
            b.set(i + 1, i);
            b.set(i, i + 1);
        }
    }
    return b;
}

// An I-beam 7 wide and `height` high: full-width top and bottom bars and a 1-pixel stem, with a
// 1-pixel margin.
Bitmap iBeam(int height) {
    Bitmap b(9, height + 2);
    for (int x = 1; x <= 7; ++x) {
        b.set(x, 1);
        b.set(x, height);
    }
    // Column 4 is the middle of columns 1 to 7. The bars already fill rows 1 and height, so the
    // stem takes only the rows between them.
    for (int y = 2; y < height; ++y) b.set(4, y);
    return b;
}

} // namespace

// Each unusable input must give the empty analysis with the caller's size and hot spot kept as
// passed. The sizes are checked one by one, not just by their product: -1 x -2 makes 2, which
// matches the two bytes supplied, and the largest 64-bit width times 2 overflows.
TEST(CursorShape, NothingToMeasure) {
    Bitmap faint(16, 16);
    for (int i = 0; i < 16; ++i) faint.set(i, 8, threshold - 1);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> alpha;
        std::int64_t width, height;
    } cases[] = {
        {"empty picture", {}, 0, 0},
        {"no width", {255, 255}, 0, 2},
        {"negative size", {255, 255}, -1, -2},
        {"all below the threshold", faint.alpha, 16, 16},
        {"short buffer", std::vector<std::uint8_t>(15, 255), 4, 4},
        {"size beyond any buffer", {255}, std::numeric_limits<std::int64_t>::max(), 2},
    };
    for (const auto& c : cases) {
        const auto a = CursorShape::analyze(c.alpha, c.width, c.height, 3, 4, threshold);
        EXPECT_EQ(a, CursorAnalysis::empty(c.width, c.height, 3, 4)) << c.name;
        EXPECT_EQ(a.kind, CursorKind::other()) << c.name;
        EXPECT_FALSE(CursorShape::isIBeam(c.alpha, c.width, c.height, threshold)) << c.name;
    }
    // The numbers of an empty analysis are fixed and do not depend on the hot spot: 1 for the
    // offset and the ratios, 0 for symmetry and angle.
    const auto e = CursorAnalysis::empty(5, 6, 1, 2);
    EXPECT_EQ(e.boxWidth + e.boxHeight + e.opaquePixels, 0);
    EXPECT_EQ(e.hotspotOffset, 1);
    EXPECT_EQ(e.symmetry, 0);
    EXPECT_EQ(e.elongation, 1);
    EXPECT_EQ(e.angle, 0);
    EXPECT_EQ(e.endRatio, 1);
}

TEST(CursorShape, AlphaFromRGBA) {
    const std::vector<std::uint8_t> rgba{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(CursorShape::alpha(rgba, 2, 2), (std::vector<std::uint8_t>{4, 8, 12, 16}));
    // Three pixels need 12 of the 16 bytes; a longer buffer is accepted and the rest ignored.
    EXPECT_EQ(CursorShape::alpha(rgba, 3, 1), (std::vector<std::uint8_t>{4, 8, 12}));
    EXPECT_TRUE(CursorShape::alpha(std::span(rgba).first(15), 2, 2).empty()) << "one byte too few";
    EXPECT_TRUE(CursorShape::alpha(rgba, 0, 4).empty());
    // The product is 4 pixels, exactly what 16 bytes hold, so only a check of each side's sign can
    // refuse this.
    EXPECT_TRUE(CursorShape::alpha(rgba, -2, -2).empty());
    EXPECT_TRUE(CursorShape::alpha(rgba, std::numeric_limits<std::int64_t>::max(), 3).empty());
    // The pixel count 2^61 still fits in 64 signed bits, but four times that is 2^63, which does
    // not.
    EXPECT_TRUE(CursorShape::alpha(rgba, std::int64_t(1) << 61, 1).empty()) << "four bytes a pixel overflow";
}

TEST(CursorShape, BarIsNeitherArrowNorIBeam) {
    const auto a = bar().analyze(16, 2);
    EXPECT_EQ(a.opaquePixels, 90);
    EXPECT_EQ(a.boxWidth, 30);
    EXPECT_EQ(a.boxHeight, 3);
    EXPECT_EQ(a.symmetry, 1);
    EXPECT_NEAR(a.elongation, (900.0 - 1) / (9 - 1), 1e-9); // (30² − 1)/12 over (3² − 1)/12
    EXPECT_EQ(a.angle, 0);
    EXPECT_EQ(a.endRatio, 1) << "its ends are as thick as its middle";
    EXPECT_EQ(a.kind, CursorKind::other());
    // The box spans rows 1 to 4 by its edges, so its middle is at 2.5 and the hot spot is half a
    // pixel off: 0.5 / 3 = 0.17. Elongation is 899 / 8 = 112.375, printed as 112.4.
    EXPECT_EQ(a.summary(), "32x5 hot 16,2 box 30x3 off 0.17 sym 1.00 elong 112.4 ang 0 end 1.00 \u2192 other");
}

TEST(CursorShape, ResizeArrows) {
    const auto h = horizontalArrow();
    struct Case {
        const char* name;
        Bitmap bitmap;
        std::int64_t hotX, hotY;
        CursorKind kind;
        double angle;
    } cases[] = {
        {"horizontal", h, 12, 5, CursorKind::resize(ResizeAxis::horizontal), 0},
        {"vertical", h.transposed(), 5, 12, CursorKind::resize(ResizeAxis::vertical), 90},
        {"top-left to bottom-right", diagonal(), 8, 8, CursorKind::resize(ResizeAxis::diagonalNWSE), 45},
        {"top-right to bottom-left", diagonal().mirrored(), 8, 8, CursorKind::resize(ResizeAxis::diagonalNESW), -45},
        {"hot spot at a corner", h, 0, 0, CursorKind::other(), 0},
        {"diagonal, hot spot at a corner", diagonal(), 16, 0, CursorKind::other(), 45},
    };
    // The rows with a corner hot spot must pass the angle, symmetry and elongation checks too:
    // moving the hot spot changes the verdict, not the measured shape.
    for (const auto& c : cases) {
        const auto a = c.bitmap.analyze(c.hotX, c.hotY);
        EXPECT_EQ(a.kind, c.kind) << c.name << ": " << a.summary();
        EXPECT_NEAR(a.angle, c.angle, 1e-9) << c.name;
        EXPECT_EQ(a.symmetry, 1) << c.name;
        EXPECT_GE(a.elongation, CursorShape::minElongation) << c.name;
    }
    const auto a = h.analyze(12, 5);
    EXPECT_EQ(a.hotspotOffset, 0);
    // The five columns of a head hold 2, 4, 6, 8 and 10 pixels, a mean of 6, against the full
    // thickness of 10.
    EXPECT_NEAR(a.endRatio, 0.6, 1e-12) << "pointed heads: 6 at the ends against 10";
    EXPECT_GT(h.analyze(0, 0).hotspotOffset, CursorShape::maxHotspotOffset);
    // Too few pixels for any verdict: a short arrow of 11.
    Bitmap tiny(11, 1);
    for (int x = 0; x < 11; ++x) tiny.set(x, 0);
    EXPECT_EQ(tiny.analyze(6, 1).kind, CursorKind::other());
}

TEST(CursorShape, IBeams) {
    const auto tall = iBeam(16);
    EXPECT_TRUE(tall.isIBeam());
    const auto a = tall.analyze(5, 9);
    EXPECT_EQ(a.kind, CursorKind::text()) << a.summary();
    EXPECT_EQ(a.endRatio, 1) << "the serifs are the widest part";
    // With a width of 7, 13 rows are too few and 14 are enough, so both sides of the limit are
    // tested.
    EXPECT_FALSE(iBeam(13).isIBeam());
    EXPECT_EQ(iBeam(13).analyze(5, 7).kind, CursorKind::other());
    EXPECT_TRUE(iBeam(14).isIBeam());

    // A stem without serifs, a stem too thick, one off-centre.
    Bitmap stem(5, 20);
    for (int y = 0; y < 20; ++y) stem.set(2, y);
    EXPECT_FALSE(stem.isIBeam());
    auto thick = iBeam(20);
    // Columns 2 to 6 are now filled between the bars. The limit is max(ceil(2.45), 4) = 4, so a
    // stem of 5 is just one pixel too thick.
    for (int y = 2; y < 20; ++y) thick.set(3, y), thick.set(5, y), thick.set(6, y), thick.set(2, y);
    EXPECT_FALSE(thick.isIBeam()) << "a stem of 5 exceeds max(ceil(7 x 0.35), 4)";
    Bitmap skewed(9, 18);
    for (int x = 1; x <= 7; ++x) skewed.set(x, 1), skewed.set(x, 16);
    for (int y = 2; y < 16; ++y) skewed.set(7, y);
    EXPECT_FALSE(skewed.isIBeam()) << "the stem runs along the edge";
    // A serif that does not reach across fails.
    Bitmap halfSerif = iBeam(16);
    // Erases the bottom bar and redraws only columns 3 to 5, so it covers 3 of the 7 columns while
    // the top bar stays whole.
    for (int x = 1; x <= 7; ++x) halfSerif.set(x, 16, 0);
    for (int x = 3; x <= 5; ++x) halfSerif.set(x, 16);
    EXPECT_FALSE(halfSerif.isIBeam());
}

TEST(CursorShape, Summary) {
    EXPECT_EQ(CursorAnalysis::empty(0, 0, 0, 0).summary(),
              "0x0 hot 0,0 box 0x0 off 1.00 sym 0.00 elong 1.0 ang 0 end 1.00 \u2192 other");
    auto a = horizontalArrow().transposed().analyze(5, 12);
    const std::string s = a.summary();
    EXPECT_EQ(s.substr(s.size() - std::string(" \u2192 resize \u2195").size()), " \u2192 resize \u2195") << s;
    a.kind = CursorKind::text();
    // The summary prints the fields as they stand now. 17.25 and 0.125 are exact ties in binary
    // and round to the even digit, 17.2 and 0.12; 0.005 is stored slightly above its decimal value
    // and becomes 0.01; -0.4 rounds to zero but keeps its sign.
    a.angle = -0.4;
    a.endRatio = 0.125;
    a.hotspotOffset = 0.005;
    a.elongation = 17.25;
    EXPECT_EQ(a.summary(), "10x24 hot 5,12 box 10x24 off 0.01 sym 1.00 elong 17.2 ang -0 end 0.12 \u2192 text");
    for (auto axis : allResizeAxes) {
        a.kind = CursorKind::resize(axis);
        EXPECT_TRUE(a.summary().ends_with(std::string("resize ") + std::string(symbol(axis))));
    }
    // The numbers read as the C library prints them in the C locale, rounding included.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> any(-200, 200);
    for (int i = 0; i < 500; ++i) {
        CursorAnalysis r = CursorAnalysis::empty(i, 2 * i, -i, 3);
        r.boxWidth = i % 7;
        r.hotspotOffset = any(random) / 64;
        // The steps are picked to hit rounding ties: symmetry falls on multiples of 0.005 for two
        // decimals, elongation on sixteenths for one decimal, and the angle on quarters for none.
        r.symmetry = std::round(any(random)) / 200 + 0.005;
        r.elongation = std::round(any(random) * 8) / 16;
        r.angle = std::round(any(random) * 2) / 4;
        r.endRatio = any(random);
        char expected[256];
        // The casts make the arguments match %lld on platforms where the 64-bit type is long
        // rather than long long.
        std::snprintf(expected, sizeof expected,
                      "%lldx%lld hot %lld,%lld box %lldx%lld off %.2f sym %.2f elong %.1f ang %.0f end %.2f ",
                      (long long)r.width, (long long)r.height, (long long)r.hotX, (long long)r.hotY,
                      (long long)r.boxWidth, (long long)r.boxHeight, r.hotspotOffset, r.symmetry, r.elongation,
                      r.angle, r.endRatio);
        ASSERT_EQ(r.summary(), std::string(expected) + "\u2192 other");
    }
    // A locale with a decimal comma changes nothing.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
        EXPECT_EQ(CursorAnalysis::empty(1, 2, 3, 4).summary(),
                  "1x2 hot 3,4 box 0x0 off 1.00 sym 0.00 elong 1.0 ang 0 end 1.00 \u2192 other");
        // The locale belongs to the whole process, so it has to go back before other tests run.
        // The check above is an EXPECT, which does not leave the test on failure, so this line is
        // still reached.
        std::setlocale(LC_NUMERIC, "C");
    }
}

TEST(ResizeAxis, Values) {
    struct Case {
        ResizeAxis axis;
        const char* raw;
        const char* symbol;
        double angle;
    } cases[] = {
        {ResizeAxis::horizontal, "horizontal", "\u2194", 0},
        {ResizeAxis::vertical, "vertical", "\u2195", 90},
        {ResizeAxis::diagonalNWSE, "diagonalNWSE", "\u2921", 45},
        {ResizeAxis::diagonalNESW, "diagonalNESW", "\u2922", -45},
    };
    // The rows must stay in the order of allResizeAxes, since they are matched by index. Each raw
    // name is also parsed back to its axis.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allResizeAxes[i], c.axis);
        EXPECT_EQ(rawValue(c.axis), c.raw);
        EXPECT_EQ(resizeAxis(c.raw), c.axis);
        EXPECT_EQ(symbol(c.axis), c.symbol);
        EXPECT_EQ(angle(c.axis), c.angle);
        EXPECT_TRUE(CursorKind::resize(c.axis).isResize());
        EXPECT_EQ(CursorKind::resize(c.axis).resizeAxis(), c.axis);
    }
    // Names must match exactly: a different case, a shortened name or a trailing space gives no
    // axis.
    for (const char* bad : {"Horizontal", "", "diagonal", "vertical "}) EXPECT_EQ(resizeAxis(bad), std::nullopt);
    EXPECT_FALSE(CursorKind::text().isResize());
    EXPECT_EQ(CursorKind::other().resizeAxis(), std::nullopt);
    EXPECT_NE(CursorKind::resize(ResizeAxis::vertical), CursorKind::resize(ResizeAxis::horizontal));
    EXPECT_NE(CursorKind::text(), CursorKind::other());
}
