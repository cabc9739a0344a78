#include "core/smart/SmartPlan.hpp"
#include "core/smart/TextLocator.hpp"

#include "core/smart/tests/SmartTextTesting.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using namespace veltrik::testing;
using U = SmartUnit;

namespace {

std::vector<OCRWord> line(std::initializer_list<const char*> texts, double y) {
    std::vector<OCRWord> words;
    double x = 0;
    for (const char* text : texts) {
        words.push_back({text, {{x, y}, {40, 10}}, {}, {}});
        x += 50;
    }
    return words;
}

} // namespace

TEST(PlanTextRanges, UnitRange) {
    struct Row {
        std::string text;
        std::int64_t location; // past the prefix
        U unit;
        const char* found;
    };
    const Row rows[] = {
        {"One. Two three. Four", 6, U::sentence, "Two three."},
        {"One. Two three. Four", 99, U::sentence, "Four"},        // past the end: the last character
        {"One. Two three. Four\nNext", 6, U::range, "One. Two three. Four"}, // range counts as paragraph
        {"Para one  \nPara two", 2, U::paragraph, "Para one"},    // without its trailing spaces and line feed
        {"Para one\n\n\n\nPara two", 10, U::paragraph, nullptr}, // inside blank lines
        {"Go \xF0\x9F\x98\x80", 3, U::paragraph, "Go \xF0\x9F\x98\x80"}, // on the high surrogate
        {"Go \xF0\x9F\x98\x80", 4, U::paragraph, "Go \xF0\x9F\x98\x80"}, // on the low surrogate
    };
    for (const Row& row : rows)
        for (std::string_view prefix : {std::string_view{}, shiftingPrefix}) {
            const std::string text = std::string(prefix) + row.text;
            const auto shift = std::int64_t(u16(prefix).size());
            const auto range = SmartPlan::unitRange(row.location + shift, row.unit, u16(text));
            if (!row.found) {
                EXPECT_EQ(range, std::nullopt) << text;
                continue;
            }
            ASSERT_TRUE(range) << text;
            const TextRange expected = rangeOf(row.text, row.found);
            EXPECT_EQ(*range, TextRange(expected.location + shift, expected.length)) << text;
        }
    EXPECT_EQ(SmartPlan::unitRange(0, U::sentence, u""), std::nullopt);
    EXPECT_EQ(SmartPlan::unitRange(-5, U::sentence, u"Hi. Ho."), TextRange(0, 3));
}

TEST(PlanTextRanges, IsListItem) {
    struct Row {
        const char* line;
        bool item;
    };
    const Row rows[] = {
        {"  \xE2\x80\xA2 word", true}, // two spaces, a bullet and a word
        {"12) twelve", true},
        {"a. first", true},
        {"Z) last", true},
        {"\t- dash", true},
        {"* star", true},
        {"\xE2\x80\x93 en dash", true},
        {"\xC2\xB7 middle dot", true},
        {"1.5 litres", false}, // a digit after the period
        {"1234. too long", false},
        {"ab. two letters", false},
        {"1.", false}, // nothing after the period
        {"plain text", false},
        {"", false},
        {"\xF0\x9F\x98\x80 emoji", false},
    };
    for (const Row& row : rows) EXPECT_EQ(SmartPlan::isListItem(u16(row.line)), row.item) << row.line;
}

TEST(PlanTextRanges, NthItemRange) {
    struct Row {
        std::string text;
        U unit;
        bool bullets;
        std::int64_t ordinal;
        const char* found;
    };
    const std::string sentences = "One. Two! \nThree";
    const std::string bullets = "Intro line\n- first\n\n- second";
    const std::string lines = "  lead\ttrail  \n\n\t- kept \nlast";
    const Row rows[] = {
        // Sentences keep their closing marks; the line feed belongs to none.
        {sentences, U::sentence, false, 1, "One."},
        {sentences, U::sentence, false, 2, "Two!"},
        {sentences, U::sentence, false, 3, "Three"},
        {sentences, U::range, false, -1, "Three"},
        {sentences, U::sentence, false, 4, nullptr},
        {sentences, U::sentence, false, -4, nullptr},
        {"Line one\nLine two.", U::sentence, false, 1, "Line one"},
        // List items without their markers.
        {bullets, U::sentence, true, 1, "first"},
        {bullets, U::paragraph, true, -1, "second"},
        {bullets, U::sentence, true, 3, nullptr},
        {bullets, U::sentence, true, 0, nullptr},
        {"1) alpha\nb. beta  \n10.gamma", U::sentence, true, 2, "beta"},
        // Paragraphs are the non-blank lines, trimmed of spaces and tabs, markers kept.
        {lines, U::paragraph, false, 1, "lead\ttrail"},
        {lines, U::paragraph, false, 2, "- kept"},
        {lines, U::paragraph, false, -1, "last"},
        {lines, U::paragraph, false, -2, "- kept"},
        {lines, U::paragraph, false, 0, nullptr},
        // A carriage return before a line feed is part of the break: blank CRLF lines are no items.
        {"a\r\n\r\nb\r\n", U::paragraph, false, 2, "b"},
        {"a\r\n\r\nb\r\n", U::paragraph, false, -1, "b"},
        {"", U::paragraph, false, 1, nullptr},
        {"", U::sentence, false, 1, nullptr},
        // An emoji and a decomposed é before an item shift its range in UTF-16 units.
        {"\xF0\x9F\x98\x80 e\xCC\x81. Two \xF0\x9F\x98\x80! Three", U::sentence, false, 2, "Two \xF0\x9F\x98\x80!"},
        {"\xF0\x9F\x98\x80 e\xCC\x81.\n- e\xCC\x81 second \xF0\x9F\x98\x80", U::sentence, true, 1, "e\xCC\x81 second \xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98\x80 e\xCC\x81.\n\t\xF0\x9F\x98\x80 line ", U::paragraph, false, -1, "\xF0\x9F\x98\x80 line"},
    };
    for (const Row& row : rows) {
        const auto range = SmartPlan::nthItemRange(row.unit, row.ordinal, row.bullets, u16(row.text));
        if (!row.found) {
            EXPECT_EQ(range, std::nullopt) << row.text << " #" << row.ordinal;
            continue;
        }
        ASSERT_TRUE(range) << row.text << " #" << row.ordinal;
        EXPECT_EQ(*range, rangeOf(row.text, row.found)) << row.text << " #" << row.ordinal;
    }
}

TEST(PlanTextRanges, CorrectPhrase) {
    struct Row {
        const char* phrase;
        std::vector<std::string> vocabulary;
        const char* corrected;
    };
    const Row rows[] = {
        {"Helo, wrld!", {"hello", "world"}, "hello world"},
        {"xyz", {"hello", "world"}, "xyz"},                      // best below 0.7: kept as heard
        {"Hello, World!", {}, "hello world"},                    // only normalised
        {"abcdefgxyz", {"abcdefghij"}, "abcdefghij"},            // exactly 0.7
        {"abcdefwxyz", {"abcdefghij"}, "abcdefwxyz"},            // 0.6
        {"help", {"hello", "help"}, "help"},                      // known words stay
        {"hxllo", {"hallo", "hullo"}, "hallo"},                  // equally close: the first offered
        {"hxllo", {"hullo", "hallo"}, "hullo"},
        {"cafe\xCC\x81", {"caf\xC3\xA9"}, "caf\xC3\xA9"},
        {"", {"hello"}, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(SmartPlan::correctPhrase(row.phrase, row.vocabulary), row.corrected) << row.phrase;
}

TEST(PlanTextRanges, OcrWordRange) {
    using Range = std::optional<std::pair<std::int64_t, std::int64_t>>;
    const std::vector<SmartPlan::Line> lines = {line({"the", "quick", "brown"}, 0), line({"fox", "jumps."}, 20)};
    struct Row {
        const char *start, *end;
        U unit;
        Range found;
    };
    const Row rows[] = {
        {"quick brown", "", U::range, std::pair{1, 2}},
        {"quick", "fox", U::range, std::pair{1, 3}},
        {"fox", "", U::sentence, std::pair{3, 4}},
        {"brown", "", U::paragraph, std::pair{2, 2}}, // paragraph as range
        {"brown", "", U::sentence, std::pair{0, 2}},  // the line feed ends the sentence
        // A misheard word is corrected against the recognised ones on the second try.
        {"quick brawn", "", U::range, std::pair{1, 2}},
        {"the quack", "jumps", U::range, std::pair{0, 4}},
        {"purple", "", U::range, std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SmartPlan::ocrWordRange(row.start, row.end, row.unit, lines), row.found) << row.start << " " << row.end;
    // The first try really fails for the misheard phrase.
    EXPECT_EQ(TextLocator::locateRange("quick brawn", "", U::range, u"the quick brown\nfox jumps.\n"), std::nullopt);

    // A range that starts inside a recognised word (after its bracket) takes that word; the emoji and
    // the decomposed é before count in UTF-16 units.
    const std::vector<SmartPlan::Line> marked = {line({"\xF0\x9F\x98\x80", "cafe\xCC\x81", "say", "(hello", "world)"}, 0)};
    EXPECT_EQ(SmartPlan::ocrWordRange("hello world", "", U::range, marked), (Range{std::pair{3, 4}}));
    EXPECT_EQ(SmartPlan::ocrWordRange("caf\xC3\xA9 say", "", U::range, marked), (Range{std::pair{1, 2}}));
    EXPECT_EQ(SmartPlan::ocrWordRange("hello", "", U::range, {}), std::nullopt);
}
