#include "core/smart/OCRLocator.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using U = SmartUnit;
using Lines = std::vector<std::vector<OCRWord>>;

namespace {

// Words of one line 10 pixels high at y, each 10 pixels a character, one character apart.
std::vector<OCRWord> line(std::initializer_list<const char*> texts, double y, double x = 0) {
    std::vector<OCRWord> words;
    for (const char* text : texts) {
        const double width = 10.0 * double(std::string_view(text).size());
        words.push_back({text, {{x, y}, {width, 10}}, {}, {}});
        x += width + 10;
    }
    return words;
}

} // namespace

TEST(OCRLocator, JoinedText) {
    const auto joined = OCRLocator::joined({line({"\xF0\x9F\x98\x80", "e\xCC\x81"}, 0), {}, line({"hi"}, 20)});
    EXPECT_EQ(joined.text, u"\U0001F600 e\u0301\n\nhi\n");
    EXPECT_EQ(joined.ranges, (std::vector<TextRange>{{0, 2}, {3, 2}, {7, 2}}));
}

TEST(OCRLocator, NothingFound) {
    EXPECT_EQ(OCRLocator::locate("hello", "", U::range, {}), std::nullopt);
    EXPECT_EQ(OCRLocator::locate("hello", "", U::range, {line({"goodbye", "world"}, 0)}), std::nullopt);
    EXPECT_EQ(OCRLocator::locate("", "", U::range, {line({"goodbye"}, 0)}), std::nullopt);
}

TEST(OCRLocator, AnchorPoints) {
    const Rect box{{100, 20}, {50, 10}};
    struct Row {
        std::optional<Rect> firstGlyph, lastGlyph;
        Point start, end;
    };
    const Row rows[] = {
        // No glyph boxes: a fifth of the word per character.
        {{}, {}, {102.5, 25}, {147.5, 25}},
        // A zero-width first glyph is ignored; real glyphs are used a quarter in and a quarter before
        // their ends.
        {Rect{{100, 20}, {0, 10}}, Rect{{140, 20}, {0, 10}}, {102.5, 25}, {147.5, 25}},
        {Rect{{100, 18}, {8, 12}}, Rect{{140, 16}, {8, 14}}, {102, 24}, {146, 23}},
    };
    for (const Row& row : rows) {
        const auto result = OCRLocator::locate("hello", "", U::range, {{{"hello", box, row.firstGlyph, row.lastGlyph}}});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->start, row.start);
        EXPECT_EQ(result->end, row.end);
        EXPECT_EQ(result->text, "hello");
    }
}

TEST(OCRLocator, TwoLinesAndUnits) {
    const Lines lines = {line({"the", "quick"}, 0), line({"brown", "fox."}, 20), line({"Say", "hello", "world.", "Bye"}, 40)};
    // Across a line: start on the first line, end on the second.
    auto result = OCRLocator::locate("quick", "brown", U::range, lines);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "quick\nbrown");
    EXPECT_EQ(result->start, (Point{42.5, 5}));
    EXPECT_EQ(result->end, (Point{47.5, 25}));

    // A paragraph is located as a range; a sentence widens, here to a word before the phrase.
    result = OCRLocator::locate("hello", "", U::paragraph, lines);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "hello");
    EXPECT_EQ(result->start, (Point{42.5, 45}));
    result = OCRLocator::locate("world", "", U::sentence, lines);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "Say hello world.");
    EXPECT_EQ(result->start, (Point{2.5, 45}));
    EXPECT_EQ(result->end, (Point{157.5, 45}));
    // Sentence breaks include line feeds.
    result = OCRLocator::locate("brown", "", U::sentence, lines);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "brown fox.");
}

TEST(OCRLocator, OffsetsInUtf16Units) {
    // An emoji and a decomposed é before the phrase: the words are found by UTF-16 position.
    const Lines lines = {line({"\xF0\x9F\x98\x80", "cafe\xCC\x81", "hello", "world"}, 0)};
    const auto result = OCRLocator::locate("hello world", "", U::range, lines);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "hello world");
    EXPECT_EQ(result->start, lines[0][2].startPoint());
    EXPECT_EQ(result->end, lines[0][3].endPoint());
    // The decomposed word matches the precomposed spoken one, and spans its whole box: four
    // characters, the accent none of its own.
    const auto cafe = OCRLocator::locate("caf\xC3\xA9", "", U::range, lines);
    ASSERT_TRUE(cafe);
    EXPECT_EQ(cafe->text, "cafe\xCC\x81");
    EXPECT_EQ(cafe->end, lines[0][1].endPoint());
}
