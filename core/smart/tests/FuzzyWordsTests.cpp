#include "core/smart/FuzzyWords.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using W = FuzzyWords::WordList;

TEST(FuzzyWords, Words) {
    struct Row {
        const char* text;
        W words;
    };
    const Row rows[] = {
        {"Hello, World!  it's 4PM", {"hello", "world", "its", "4pm"}},
        {"\xE2\x80\x94", {}}, // an em dash alone
        {"", {}},
        {"don't e-mail", {"dont", "email"}},
        // No-break space and line separator split; an emoji is neither letter nor number.
        {"a\xC2\xA0" "b\xE2\x80\xA8" "c \xF0\x9F\x98\x80hi", {"a", "b", "c", "hi"}},
        // Decomposed and precomposed accents give the same bytes.
        {"Cafe\xCC\x81 CAF\xC3\x89", {"caf\xC3\xA9", "caf\xC3\xA9"}},
        {"\xC3\x9C" "BER 12\xC2\xBD", {"\xC3\xBC" "ber", "12\xC2\xBD"}}, // Über 12½: ½ is a number
    };
    for (const Row& row : rows) EXPECT_EQ(FuzzyWords::words(row.text), row.words) << row.text;
}

TEST(FuzzyWords, SubsequenceRatioAndSimilarity) {
    EXPECT_EQ(FuzzyWords::lcs(W{"x", "y", "z"}, W{"x", "z"}), 2);
    EXPECT_EQ(FuzzyWords::lcs(W{"x", "y", "z"}, W{}), 0);
    EXPECT_EQ(FuzzyWords::lcs(W{"a", "b", "c", "a"}, W{"c", "a", "b", "a"}), 3);
    // Canonically equivalent words are equal, whichever normal form each list is in.
    EXPECT_EQ(FuzzyWords::lcs(W{"caf\u00e9"}, W{"cafe\u0301"}), 1);
    EXPECT_EQ(FuzzyWords::lcs(W{"x", "\u1e69"}, W{"x", "s\u0323\u0307"}), 2); // two marks, either order
    EXPECT_EQ(FuzzyWords::lcs(W{"caf\u00e9"}, W{"cafe"}), 0);
    EXPECT_EQ(FuzzyWords::ratio({}, {}), 1.0);
    EXPECT_EQ(FuzzyWords::ratio({"a"}, {"b"}), 0.0);
    EXPECT_EQ(FuzzyWords::ratio({"a", "b"}, {"a", "b", "c", "d"}), 0.5);

    struct Row {
        W a, b;
        bool similar;
    };
    const Row rows[] = {
        {{"the", "cat"}, {"the", "cat"}, true},
        {{"the", "cat"}, {"the", "hat"}, false}, // short lists must be equal
        {{}, {}, true},
        {{"a"}, {}, false},
        {{"one", "two", "three", "four", "five"}, {"one", "two", "six", "four", "five"}, true}, // 0.8
        {{"one", "two", "three", "four"}, {"one", "two", "six", "seven"}, false},               // 0.5
        {{"one", "two", "three", "four"}, {"one", "two", "three", "four", "five"}, true},       // 0.8
        {{"one", "two", "three", "four"}, {"zero", "two", "three", "four"}, false},             // first words differ
        {{"a", "b", "c"}, {"a", "b", "c", "d"}, false},                                         // one short: equality
        {{"caf\u00e9", "noir"}, {"cafe\u0301", "noir"}, true},                                 // short, NFC and NFD
        {{"\u00e9t\u00e9", "b", "c", "d"}, {"e\u0301te\u0301", "b", "c", "x", "d"}, true},   // first word in NFD
    };
    for (const Row& row : rows) EXPECT_EQ(FuzzyWords::similar(row.a, row.b), row.similar) << row.a.size() << " " << row.b.size();
}

TEST(FuzzyWords, DropOverlap) {
    struct Row {
        const char* text;
        W committed;
        std::vector<std::int64_t> starts;
        const char* result;
    };
    const W greeting{"hello", "there", "how", "are", "you"};
    const Row rows[] = {
        // Nothing committed: the text as it came, spacing included.
        {"  hello   world ", {}, {0}, "  hello   world "},
        // The whole tail at k = 5: the largest cut ending on the tail's last word wins over k = 4.
        {"hello there how are you doing today", greeting, {0}, "doing today"},
        // Only a repetition of the tail, as long as it and shorter than it.
        {"hello there how are you", greeting, {0}, ""},
        {"Hello there, how are", greeting, {0}, ""},
        // The rest keeps its spelling; a punctuation-only piece right after the cut is skipped and the
        // whitespace between pieces becomes single spaces.
        {"hello there how are you \xE2\x80\x94 Doing   fine!", greeting, {0}, "Doing fine!"},
        // No cut ends on the tail's last word: the smallest similar cut stands.
        {"one two three four six seven", {"one", "two", "three", "four", "five"}, {0}, "six seven"},
        // Of the cuts ending on the tail's last word the largest wins.
        {"a b c d d x", {"a", "b", "c", "d"}, {0}, "x"},
        // No segment start matches; with two committed words the suffix pass tries no one-word overlap.
        {"ok thanks", {"yes", "ok"}, {0}, "ok thanks"},
        // One committed word and no usable segment: the one-word overlap is cut.
        {"ok thanks", {"ok"}, {1}, "thanks"},
        // The suffix pass finds the last two committed words.
        {"are you there", greeting, {}, "there"},
        // A later segment start decides; the starts need not come sorted.
        {"d e f g", {"a", "b", "c", "d", "e", "f"}, {3, 0}, "g"},
        // Nothing but punctuation: no new words, the text as it came.
        {" ... ", greeting, {0}, " ... "},
        // The committed words in another normal form (NFD) than the new text's (NFC) still overlap.
        {"caf\u00e9 cr\u00e8me then more", {"we", "had", "cafe\u0301", "cre\u0300me"}, {2}, "then more"},
        {"ok caf\u00e9 now", {"cafe\u0301"}, {1}, "ok caf\u00e9 now"},
        {"caf\u00e9 now", {"cafe\u0301"}, {1}, "now"},
        // Starts outside the committed words are ignored.
        {"something new", greeting, {-1, 9}, "something new"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FuzzyWords::dropOverlap(row.text, row.committed, row.starts), row.result) << row.text;
}
