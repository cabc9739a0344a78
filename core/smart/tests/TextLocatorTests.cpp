#include "core/smart/TextLocator.hpp"

#include "core/smart/tests/SmartTextTesting.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using namespace veltrik::testing;
using U = SmartUnit;
using TextLocator::Candidate;
using TextLocator::Word;

namespace {

std::string repeated(std::string_view word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) (out += word) += ' ';
    return out;
}

} // namespace

TEST(TextLocator, Words) {
    EXPECT_EQ(TextLocator::words(u16("It's 5 o\xE2\x80\x99" "clock.")),
              (std::vector<Word>{{"its", {0, 4}}, {"5", {5, 1}}, {"oclock", {7, 7}}}));
    // An emoji and a decomposed é shift the ranges; the accent stays inside its word.
    EXPECT_EQ(TextLocator::words(u16("\xF0\x9F\x98\x80 it's cafe\xCC\x81!")),
              (std::vector<Word>{{"its", {3, 4}}, {"caf\xC3\xA9", {8, 5}}}));
    // Apostrophes alone are no word.
    EXPECT_EQ(TextLocator::words(u16("'' \xE2\x80\x99 -- x")), (std::vector<Word>{{"x", {8, 1}}}));
}

TEST(TextLocator, Matches) {
    const auto words = TextLocator::words(u16("the quick brown fox jumps"));
    // Lengths n - 1 to n + 1 from each first index; 0.7 is enough for three words or more.
    EXPECT_EQ(TextLocator::matches({"quick", "brown", "fox"}, words, 0),
              (std::vector<Candidate>{{0, 3, 0.75}, {1, 3, 1.0}, {1, 4, 0.75}}));
    EXPECT_EQ(TextLocator::matches({"quick", "brown", "fox"}, words, 1),
              (std::vector<Candidate>{{1, 3, 1.0}, {1, 4, 0.75}}));
    // Two words need the first word and all of them.
    EXPECT_EQ(TextLocator::matches({"brown", "fox"}, words, 0), (std::vector<Candidate>{{2, 3, 1.0}}));
    EXPECT_EQ(TextLocator::matches({"quick", "fox"}, words, 0), std::vector<Candidate>{});
    EXPECT_EQ(TextLocator::matches({"fox"}, words, 0), (std::vector<Candidate>{{3, 3, 1.0}}));
    EXPECT_TRUE(TextLocator::matches({}, words, 0).empty());
    EXPECT_TRUE(TextLocator::matches({"fox"}, words, 5).empty());
}

TEST(TextLocator, LocateRange) {
    struct Row {
        std::string text;
        const char* start;
        const char* end;
        U unit;
        const char* found; // nullptr: nothing
        double score;
    };
    const Row rows[] = {
        {"the quick brown fox", "quick fox", "", U::range, nullptr, 0},
        {"the quick brown fox jumps", "quick brown fax jumps", "", U::range, "quick brown fox jumps", 0.75},
        {"say hello world!) now", "hello world", "", U::range, "hello world!)", 1},
        {"One. Two three. Four", "two", "", U::sentence, "Two three.", 1},
        {"One. Two three. Four\nNext", "two", "", U::paragraph, "One. Two three. Four", 1},
        {"One.\xE2\x80\xA9Two three.", "three", "", U::paragraph, "Two three.", 1},
        // Three words or more need 0.7: two of three words (0.67) is not enough, seven of ten is.
        {"one two four", "one two three", "", U::range, nullptr, 0},
        {"a b c d e f g x y z", "a b c d e f g h i j", "", U::range, "a b c d e f g x y", 0.7},
        {"the quick brown fox", "\xE2\x80\x94", "", U::range, nullptr, 0},
        {"", "hello", "", U::range, nullptr, 0},
        // From a start phrase to an end phrase; the score is the mean of the two.
        {"we begin here and then we stop now", "begin here", "we stop", U::range, "begin here and then we stop", 1},
        {"we begin here and then we halt now", "begin here", "then we stop now", U::range, "begin here and then we halt now",
         (1 + 0.75) / 2},
        {"begin here and no end", "begin", "finish", U::range, nullptr, 0},
        // The end phrase is looked for only from the start hit on.
        {"stop here then begin", "begin", "stop", U::range, nullptr, 0},
        // A later exact start beats an earlier fuzzy one.
        {"one two six four and one two three four", "one two three four", "", U::range, "one two three four", 1},
        // Equal scores: the shorter widened range wins, and with equal lengths the earlier.
        {"Hello there friend. Hello.", "hello", "", U::sentence, "Hello.", 1},
        {"Hello a. Hello b.", "hello", "", U::sentence, "Hello a.", 1},
        // Two end hits of equal raw score: the nearer; a farther end of higher raw score beats a nearer
        // fuzzy one despite the distance.
        {"begin x end y end", "begin", "end", U::range, "begin x end", 1},
        {"begin a b c d e x b c d e", "begin", "a b c d", U::range, "begin a b c d", 1},
        {"begin x b c d y a b c d", "begin", "a b c d", U::range, "begin x b c d y a b c d", 1},
    };
    for (const Row& row : rows) {
        for (std::string_view prefix : {std::string_view{}, shiftingPrefix}) {
            const std::string text = std::string(prefix) + row.text;
            const auto match = TextLocator::locateRange(row.start, row.end, row.unit, u16(text));
            if (!row.found) {
                EXPECT_EQ(match, std::nullopt) << text;
                continue;
            }
            ASSERT_TRUE(match) << text;
            const TextRange expected = rangeOf(text, row.found);
            EXPECT_EQ(TextRange(match->location, match->length), expected) << text;
            EXPECT_DOUBLE_EQ(match->score, row.score) << text;
        }
    }
}

TEST(TextLocator, EndPhraseWindow) {
    // The start hit is word 0; the end phrase is searched only among words 0 to 399.
    for (const auto& [fillers, found] : {std::pair{398, true}, {399, false}}) {
        const std::string text = "alpha " + repeated("w", fillers) + "omega";
        const auto match = TextLocator::locateRange("alpha", "omega", U::range, u16(text));
        EXPECT_EQ(match.has_value(), found) << fillers;
        if (match) {
            EXPECT_EQ(match->length, std::int64_t(text.size()));
        }
    }
    // An end hit must lie wholly inside the window.
    for (const auto& [fillers, found] : {std::pair{397, true}, {398, false}}) {
        const std::string text = "alpha " + repeated("w", fillers) + "omega end";
        EXPECT_EQ(TextLocator::locateRange("alpha", "omega end", U::range, u16(text)).has_value(), found) << fillers;
    }
    // A better end hit beyond the window is not considered.
    const std::string text = "alpha one two three x " + repeated("w", 400) + "one two three four";
    const auto match = TextLocator::locateRange("alpha", "one two three four", U::range, u16(text));
    ASSERT_TRUE(match);
    EXPECT_EQ(TextRange(match->location, match->length), rangeOf(text, "alpha one two three"));
    EXPECT_DOUBLE_EQ(match->score, (1 + 0.75) / 2);
}

TEST(TextLocator, Expand) {
    struct Row {
        std::string text;
        const char* piece; // the range given
        U unit;
        const char* widened;
    };
    const Row rows[] = {
        {"say hello world!) now", "hello world", U::range, "hello world!)"},
        {"He said \xE2\x80\x9Chi.\xE2\x80\x9D then", "hi", U::range, "hi.\xE2\x80\x9D"},
        {"quoted \"x?\" end", "x", U::range, "x?\""},
        {"ends here", "here", U::range, "here"},
        {"One. Two three. Four", "Two", U::sentence, "Two three."},
        {"One. Two three. Four", "Four", U::sentence, "Four"},
        {"One.\tTwo!\nThree", "Two", U::sentence, "Two!"},
        // A line feed ends a sentence without being taken into it; a carriage return is taken.
        {"First\nSecond line\nThird", "line", U::sentence, "Second line"},
        {"First\rSecond line\rThird", "line", U::sentence, "Second line\r"},
        {"One. Two three. Four\nNext", "Two", U::paragraph, "One. Two three. Four"},
        {"a\xE2\x80\xA9  b c\xE2\x80\xA9" "d", "c", U::paragraph, "b c"},
        // A surrogate is never a break nor whitespace: the emoji stays inside the sentence.
        {"Go \xF0\x9F\x98\x80 now. Then", "now", U::sentence, "Go \xF0\x9F\x98\x80 now."},
    };
    for (const Row& row : rows)
        for (std::string_view prefix : {std::string_view{}, shiftingPrefix}) {
            const std::string text = std::string(prefix) + row.text;
            const TextRange given = rangeOf(text, row.piece);
            // The piece is looked for after the prefix.
            const TextRange at = rangeOf(row.text, row.piece);
            const std::int64_t shift = given.location - at.location;
            const auto [s, e] = TextLocator::expand({at.location + shift, at.end() + shift}, row.unit, u16(text));
            const TextRange expected = rangeOf(row.text, row.widened);
            EXPECT_EQ(TextRange(s, e - s), TextRange(expected.location + shift, expected.length)) << text;
        }
    // Past the end of the text a range is left as it came.
    EXPECT_EQ(TextLocator::expand({2, 9}, U::range, u"abc"), (std::pair<std::int64_t, std::int64_t>{2, 9}));
    EXPECT_EQ(TextLocator::expand({0, 0}, U::sentence, u""), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST(TextLocator, LastUnitRange) {
    struct Row {
        std::string text;
        U unit;
        std::int64_t cursor; // -1: the end of the text
        const char* found;
    };
    const Row rows[] = {
        {"Hello world. ", U::sentence, -1, "Hello world."},
        {"Hi. X", U::sentence, -1, "X"},
        {"Hi. Ho? ", U::sentence, -1, "Ho?"},
        {" \n\t ", U::sentence, -1, nullptr},
        {"", U::sentence, -1, nullptr},
        {"Hello", U::sentence, 0, nullptr},
        {"A", U::sentence, 1, "A"},
        {"Hi. There you", U::sentence, 9, "There"},
        {"Hi. There", U::sentence, 99, "There"},
        {"Para one.\nPara two. More\n\n", U::paragraph, -1, "Para two. More"},
        {"Para one.\nPara two. More", U::range, -1, "More"},
        // A surrogate is neither whitespace nor a break: the emoji closes the sentence.
        {"Hi \xF0\x9F\x98\x80", U::sentence, -1, "Hi \xF0\x9F\x98\x80"},
        {"Hi. \xF0\x9F\x98\x80", U::sentence, -1, "\xF0\x9F\x98\x80"},
    };
    for (const Row& row : rows) {
        const auto text = u16(row.text);
        const auto range = TextLocator::lastUnitRange(row.unit, row.cursor < 0 ? std::int64_t(text.size()) : row.cursor, text);
        if (!row.found) {
            EXPECT_EQ(range, std::nullopt) << row.text;
            continue;
        }
        ASSERT_TRUE(range) << row.text;
        EXPECT_EQ(textAt(text, *range), row.found) << row.text;
        EXPECT_EQ(*range, rangeOf(row.text, row.found)) << row.text;
    }
}
