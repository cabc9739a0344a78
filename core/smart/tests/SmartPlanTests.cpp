/*
 * Checks the word selection of a plan and the geometry around its words. The first tests build
 * plans with planOf, then edit start, end or single word fields directly before asking for text,
 * rectangles or an adjustment. start and end are word indices, both inclusive, so a valid pair
 * keeps 0 <= start <= end < word count. The geometry tests work on bare words and lines without a
 * full plan, with many numbers chosen just inside and just outside a limit.
 */
#include "core/smart/SmartPlan.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace veltrik;
using Method = SmartSelectResult::Method;

namespace {

// Words are 8 wide and 10 high with left edges 10 apart, so their texts are distinct and no
// rectangle is empty. start and end are stored unchecked, which lets a test set up a range that
// fits no word.
SmartPlan planOf(std::size_t n, std::int64_t start, std::int64_t end, Method method = Method::accessibility) {
    SmartPlan p;
    p.method = method;
    for (std::size_t i = 0; i < n; ++i) p.words.push_back({"w" + std::to_string(i), {{double(i) * 10, 0}, {8, 10}}});
    p.start = start;
    p.end = end;
    return p;
}

OCRWord word(double x, double y, double w, double h, std::string text = "word") { return {std::move(text), {{x, y}, {w, h}}, {}, {}}; }

} // namespace

TEST(SmartPlan, FoundAndSelection) {
    // No words means nothing is found even with a method set, and method none means nothing is
    // found even with a range that fits the words.
    EXPECT_FALSE(planOf(0, 0, 0, Method::ocr).found());
    EXPECT_FALSE(planOf(3, 0, 1, Method::none).found());
    EXPECT_TRUE(planOf(1, 0, 0).found());

    SmartPlan p = planOf(3, 0, 1);
    p.words[0].text = "one";
    p.words[1].text = "two";
    p.words[2].text = "three";
    EXPECT_EQ(p.selectedText(), "one two");
    // A start after the end, a negative start and an end equal to the word count of 3 are invalid
    // ranges. They give empty results rather than the part that would fit.
    for (auto [start, end] : {std::pair<std::int64_t, std::int64_t>{2, 1}, {-1, 1}, {0, 3}}) {
        p.start = start;
        p.end = end;
        EXPECT_EQ(p.selectedText(), "") << start << " " << end;
        EXPECT_TRUE(p.selectedRects().empty());
    }
    p.start = 0;
    p.end = 2;
    // One rectangle is empty in both directions, the other has width 5 but height 0. Both are left
    // out of the rectangles while their words stay in the text.
    p.words[1].rect = {};
    p.words[2].rect = {{1, 1}, {5, 0}};
    EXPECT_EQ(p.selectedRects(), (std::vector<Rect>{p.words[0].rect}));
    EXPECT_EQ(p.selectedText(), "one two three");
}

TEST(SmartPlan, AdjustAndFlags) {
    struct Row {
        std::size_t words;
        std::int64_t start, end;
        bool atEnd;
        std::int64_t count;
        std::int64_t newStart, newEnd;
    };
    // A positive count grows the range at the chosen end and a negative one shrinks it. For 2 to
    // 4, moving the start by -4 gives 2 + 4 = 6, held at the end 4; for 2 to 7, 7 + 5 = 12 is held
    // at the last index 9. 4 + INT64_MAX and 2 - INT64_MIN do not fit in 64 bits, yet those rows
    // must land on the same limits.
    const Row rows[] = {
        {10, 2, 7, true, 5, 2, 9},     {10, 2, 4, false, -4, 4, 4},  {10, 1, 4, false, 3, 0, 4},
        {10, 2, 4, true, -10, 2, 2},   {10, 2, 4, false, 1, 1, 4},   {10, 2, 4, true, INT64_MAX, 2, 9},
        {10, 2, 4, false, INT64_MIN, 4, 4}, {10, 2, 4, false, INT64_MAX, 0, 4},
    };
    for (const auto& r : rows) {
        SmartPlan p = planOf(r.words, r.start, r.end);
        p.adjust(r.atEnd, r.count);
        EXPECT_EQ(std::pair(p.start, p.end), std::pair(r.newStart, r.newEnd)) << r.start << " " << r.end << " " << r.count;
    }
    // Method none makes adjust leave the range alone, although 1 to 2 in five words has room to
    // grow.
    SmartPlan none = planOf(5, 1, 2, Method::none);
    none.adjust(true, 2);
    EXPECT_EQ(none.end, 2);

    // The flags alternate between growing and shrinking. A single word in the middle can only
    // grow, a range over all five words can only shrink.
    EXPECT_EQ(planOf(5, 2, 2).adjustable(), (SmartPlan::Adjustable{true, false, true, false}));
    EXPECT_EQ(planOf(5, 0, 4).adjustable(), (SmartPlan::Adjustable{false, true, false, true}));
}

TEST(SmartPlan, EqualityIsFieldByField) {
    SmartPlan a = planOf(2, 0, 1), b = a;
    EXPECT_EQ(a, b);
    b.words[1].rect.size.width += 1;
    EXPECT_NE(a, b);
    b = a;
    // Text is compared by canonical equivalence, so a decomposed and a precomposed é are equal
    // although their bytes differ.
    b.words[0].text = "e\u0301";
    a.words[0].text = "\u00E9";
    EXPECT_EQ(a, b);
    b.id = 9;
    EXPECT_NE(a, b);
}

TEST(OCRWordGeometry, AnchorPointsAndGlyphs) {
    // The anchors lie a quarter of an average character in from the word's edges, at half its
    // height. Five characters in 50 make 10 each, which gives 100 + 2.5 and 150 - 2.5 at 20 + 5.
    OCRWord w = word(100, 20, 50, 10, "hello");
    EXPECT_EQ(w.startPoint(), (Point{102.5, 25}));
    EXPECT_EQ(w.endPoint(), (Point{147.5, 25}));
    w.text = "";
    EXPECT_EQ(w.startPoint(), (Point{112.5, 25})); // no characters counts as one
    w.text = "h\u00E9llo\U0001F600"; // six characters, more code units
    EXPECT_DOUBLE_EQ(w.startPoint().x, 100 + 50.0 / 6 * 0.25);
    // A usable glyph rectangle replaces the average: 100 + 8 / 4 = 102 across and 18 + 12 / 2 = 24
    // down.
    w.firstGlyph = Rect{{100, 18}, {8, 12}};
    w.lastGlyph = Rect{{140, 20}, {0, 10}}; // no width: ignored
    EXPECT_EQ(w.startPoint(), (Point{102, 24}));
    EXPECT_DOUBLE_EQ(w.endPoint().x, 150 - 50.0 / 6 * 0.25);

    const Rect wordRect{{100, 0}, {50, 10}};
    auto glyph = [](double x, double width) { return std::optional<Rect>(Rect{{x, 0}, {width, 10}}); };
    // The average character is 50 / 5 = 10 wide; a glyph of 31 is still taken, one of 32 is not.
    EXPECT_EQ(OCRWord::acceptGlyph(glyph(100, 12), 5, wordRect), glyph(100, 12));
    EXPECT_EQ(OCRWord::acceptGlyph(glyph(100, 31), 5, wordRect), glyph(100, 31));
    EXPECT_EQ(OCRWord::acceptGlyph(glyph(100, 32), 5, wordRect), std::nullopt);
    // A glyph may stick out of the word by 2 but not by 3: left edges 98 and 97 against 100, right
    // edges 152 and 153 against 150.
    EXPECT_EQ(OCRWord::acceptGlyph(glyph(97, 10), 5, wordRect), std::nullopt);
    EXPECT_EQ(OCRWord::acceptGlyph(glyph(98, 10), 5, wordRect), glyph(98, 10));
    EXPECT_EQ(OCRWord::acceptGlyph(glyph(142, 10), 5, wordRect), glyph(142, 10));
    EXPECT_EQ(OCRWord::acceptGlyph(glyph(143, 10), 5, wordRect), std::nullopt);
    EXPECT_EQ(OCRWord::acceptGlyph(std::nullopt, 5, wordRect), std::nullopt);
    EXPECT_EQ(OCRWord::acceptGlyph(Rect{{100, 0}, {5, 0}}, 5, wordRect), std::nullopt);
    EXPECT_EQ(OCRWord::acceptGlyph(glyph(100, 50), 0, wordRect), glyph(100, 50)); // 0 characters count as one
}

TEST(OCRWordGeometry, TextBlocks) {
    using Line = SmartPlan::Line;
    // Each line holds two words, so a size of 2 for two joined lines shows that blocks count
    // lines. With height 20, a second line at y 37 leaves a gap of 37 - 20 = 17.
    auto line = [](double x, double y, double h = 20) { return Line{word(x, y, 40, h), word(x + 50, y, 40, h)}; };
    struct Row {
        const char* name;
        std::vector<Line> lines;
        std::vector<std::size_t> blockSizes;
    };
    const Row rows[] = {
        {"gap 17 joins", {line(0, 0), line(0, 37)}, {2}},
        {"gap 18 splits", {line(0, 0), line(0, 38)}, {1, 1}},
        {"60 pixels right splits", {line(0, 0), line(60, 25)}, {1, 1}},
        {"59 pixels right joins", {line(0, 0), line(59, 25)}, {2}},
        {"a line above splits", {line(0, 100), line(0, 90)}, {1, 1}},
        {"empty lines are skipped", {line(0, 0), {}, line(0, 25), line(0, 50)}, {3}},
        {"compared with the previous line", {line(0, 0), line(50, 25), line(100, 50)}, {3}},
        {"nothing", {{}, {}}, {}},
    };
    for (const auto& row : rows) {
        const auto blocks = SmartPlan::textBlocks(row.lines);
        std::vector<std::size_t> sizes;
        for (const auto& b : blocks) sizes.push_back(b.size());
        EXPECT_EQ(sizes, row.blockSizes) << row.name;
    }
}

TEST(OCRWordGeometry, NearestBlock) {
    using Line = SmartPlan::Line;
    const std::vector<Line> lines = {{word(0, 0, 100, 20, "a")}, {word(0, 100, 100, 20, "b")}};
    EXPECT_EQ(SmartPlan::blockDistance({}, {0, 0}), INFINITY);
    EXPECT_EQ(SmartPlan::blockDistance({lines[0]}, {50, 10}), 0);
    // The distance is squared and runs to the nearest edge: 179 - 100 = 79, and 79 * 79 = 6241.
    EXPECT_EQ(SmartPlan::blockDistance({lines[0]}, {179, 10}), 6241);
    const auto found = SmartPlan::textBlock({179, 10}, lines);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->front().text, "a");
    // At 80 from the edge the block is out of reach, while 79 was still near enough.
    EXPECT_EQ(SmartPlan::textBlock({180, 10}, lines), std::nullopt);
    EXPECT_EQ(SmartPlan::textBlock({50, 115}, lines)->front().text, "b");
    // On a tie the earlier block wins.
    EXPECT_EQ(SmartPlan::textBlock({50, 60}, lines).value().front().text, "a");
    EXPECT_EQ(SmartPlan::textBlock({0, 0}, {}), std::nullopt);
}
