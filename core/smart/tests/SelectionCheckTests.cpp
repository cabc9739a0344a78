#include "core/smart/CharFuzzy.hpp"
#include "core/smart/SelectionCheck.hpp"
#include "core/smart/UnicodeText.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using SelectionCheck::Delta;
using SelectionCheck::Key;
using SelectionCheck::Token;

namespace {

std::vector<Key> keys(std::initializer_list<std::pair<Key, int>> runs) {
    std::vector<Key> out;
    for (auto [key, n] : runs) out.insert(out.end(), std::size_t(n), key);
    return out;
}

} // namespace

TEST(SelectionCheck, Tokens) {
    EXPECT_EQ(SelectionCheck::tokens("Hello, world!"), (std::vector<Token>{{"hello", 0, 5}, {"world", 7, 12}}));
    EXPECT_EQ(SelectionCheck::tokens(" - -- \n"), std::vector<Token>{});
    EXPECT_EQ(SelectionCheck::tokens("it's"), (std::vector<Token>{{"it", 0, 2}, {"s", 3, 4}}));
    // Offsets count user-perceived characters: the emoji and the decomposed é are one each.
    EXPECT_EQ(SelectionCheck::tokens("\xF0\x9F\x98\x80 Cafe\xCC\x81 x"),
              (std::vector<Token>{{"caf\xC3\xA9", 2, 6}, {"x", 7, 8}}));
    EXPECT_EQ(SelectionCheck::trailingPunctuation("fox.\xE2\x80\x9D end", 3), 2);
    EXPECT_EQ(SelectionCheck::trailingPunctuation("fox", 3), 0);
    EXPECT_EQ(SelectionCheck::trailingPunctuation("fox", 9), 0);
    EXPECT_EQ(SelectionCheck::trailingPunctuation("a,\xF0\x9F\x98\x80" "b", 1), 2); // the emoji is a symbol
}

TEST(SelectionCheck, CharFuzzy) {
    struct Row {
        const char *a, *b;
        std::int64_t distance;
        bool similar;
    };
    const Row rows[] = {
        {"book", "back", 2, false},
        {"", "abc", 3, false},
        {"abc", "abc", 0, true},
        {"colour", "color", 1, true},  // 1 - 1/6
        {"cat", "cut", 1, false},      // short words must be equal
        {"form", "from", 2, false},    // 1 - 2/4
        {"word", "ward", 1, true},     // four characters may differ in one
        {"abcdefgh", "abcdefxy", 2, true},
        {"extraordinarily", "extraordinarily", 0, true},
        // Characters are grapheme clusters, equal when canonically equivalent.
        {"cafe\xCC\x81s", "caf\xC3\xA9s", 0, true},
        {"\xF0\x9F\x98\x80" "abc", "abc", 1, false},
        {"na\xC3\xAFve", "naive", 1, true},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "ok", "\xF0\x9F\x91\x8D" "ok", 1, false}, // a skin tone makes another character
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CharFuzzy::distance(row.a, row.b), row.distance) << row.a << " " << row.b;
        EXPECT_EQ(CharFuzzy::distance(row.b, row.a), row.distance) << row.a << " " << row.b;
        EXPECT_EQ(CharFuzzy::similar(row.a, row.b), row.similar) << row.a << " " << row.b;
    }
    EXPECT_EQ(CharFuzzy::similarity("", ""), 1.0);
    EXPECT_EQ(CharFuzzy::similarity("book", "back"), 0.5);
    EXPECT_EQ(CharFuzzy::similarity("e\xCC\x81", "\xC3\xA9"), 1.0);
}

TEST(SelectionCheck, DeltaAndKeyPlan) {
    struct Row {
        const char* selected;
        const char* expected;
        std::optional<Delta> delta;
        std::vector<Key> plan; // with the selected text's character count and the limit 3000
    };
    const Row rows[] = {
        {"the quick brown fox", "quick brown fox", Delta{4, 0}, keys({{Key::right, 4}, {Key::shiftRight, 15}})},
        {"quick brown", "quick brown fox.", Delta{0, 5}, keys({{Key::shiftRight, 5}})},
        {"brown fox", "the quick brown fox", Delta{-10, 0}, keys({{Key::left, 10}, {Key::shiftRight, 19}})},
        {"quick brown fox jumps", "quick brown fox", Delta{0, -6}, keys({{Key::shiftLeft, 6}})},
        {"Hello there.", "Hello there.", Delta{0, 0}, {}},
        // An opening quotation mark: the start aligns with the first word, the closing marks stay.
        {"\xE2\x80\x9CHello there.\xE2\x80\x9D", "\xE2\x80\x9CHello there.\xE2\x80\x9D", Delta{1, 0},
         keys({{Key::right, 1}, {Key::shiftRight, 13}})},
        // The end's second try: the selection stops at the expected first word; the closing mark is wanted too.
        {"the quick", "quick brown fox!", Delta{4, 11}, keys({{Key::right, 4}, {Key::shiftRight, 16}})},
        // Misspelt words still align.
        {"the quack brown fox", "quick brown fox", Delta{4, 0}, keys({{Key::right, 4}, {Key::shiftRight, 15}})},
        // Counted in characters: the emoji is one.
        {"\xF0\x9F\x98\x80 quick brown", "quick brown", Delta{2, 0}, keys({{Key::right, 2}, {Key::shiftRight, 11}})},
        {"-- !", "quick", std::nullopt, {}},
        {"quick", "...", std::nullopt, {}},
        {"alpha beta", "gamma delta", std::nullopt, {}},
    };
    for (const Row& row : rows) {
        const auto delta = SelectionCheck::delta(row.selected, row.expected);
        EXPECT_EQ(delta, row.delta) << row.selected << " / " << row.expected;
        if (!delta) continue;
        EXPECT_EQ(delta->isZero(), *delta == Delta{});
        const auto count = std::int64_t(unicode::graphemeCount(row.selected));
        EXPECT_EQ(SelectionCheck::keyPlan(delta->start, delta->end, count, 3000), row.plan) << row.selected;
    }
}

// A selection that cuts its first or last word: the letters it left out are still to be selected.
TEST(SelectionCheck, CutWordsAreNotExact) {
    struct Row {
        const char* selected;
        const char* expected;
        std::optional<Delta> aligned; // what the word alignment alone says
        std::optional<Delta> cut;
    };
    const Row rows[] = {
        {"elephant dance", "elephant dances", Delta{0, 0}, Delta{0, 1}},
        {"lephant dances", "elephant dances", Delta{0, 0}, Delta{-1, 0}},
        {"lephant dance", "elephant dances", Delta{0, 0}, Delta{-1, 1}},
        {"counts seven apple", "counts seven apples.", Delta{0, 1}, Delta{0, 2}},
        // Whole words, or a selection that goes on past the word: nothing is cut.
        {"elephant dances", "elephant dances", Delta{0, 0}, Delta{0, 0}},
        {"elephant dances ", "elephant dances", Delta{0, -1}, Delta{0, -1}},
        {" elephant dance", "elephant dances", Delta{1, 0}, Delta{1, 1}},
        // A misread word is similar but no part of the one meant.
        {"elephant dancas", "elephant dances", Delta{0, 0}, Delta{0, 0}},
        // Punctuation before the first word meant is asked for too: kept, or still to select.
        {"/var/log/syslog.1", "/var/ log/ syslog. 1", Delta{1, 0}, Delta{0, 0}},
        {"var/log/syslog.1", "/var/ log/ syslog. 1", Delta{0, 0}, Delta{-1, 0}},
        {"\"hello brave world\"", "\"hello brave world\"", Delta{1, 0}, Delta{0, 0}},
        {" \"hello brave world\"", "\"hello brave world\"", Delta{2, 0}, Delta{1, 0}},
        {"alpha beta", "gamma delta", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SelectionCheck::delta(row.selected, row.expected), row.aligned) << row.selected;
        EXPECT_EQ(SelectionCheck::cutDelta(row.selected, row.expected), row.cut) << row.selected;
    }
}

// Ends that line up are not enough: the selection must hold the planned text and nothing else.
TEST(SelectionCheck, TheSameTextIsTheWholeOfIt) {
    const struct {
        const char* selected;
        const char* planned;
        bool same;
    } rows[] = {
        {"elephant dances", "elephant dances", true},
        // Blanks between words may differ in width, or be none inside a path or a table.
        {"retries =   3", "retries = 3", true},
        {"retries\t= 3", "retries = 3", true},
        {"/var/log/syslog.1", "/var/ log/ syslog. 1", true},
        {"elephamt dances", "elephant dances", true}, // read wrong from the screen, similar
        // A line number of an editor's gutter between two lines of the phrase, ends aligned.
        {"quietly here\n  5 another line", "quietly here another line", false},
        {"quietly here\n  5 another line", "quietly here 5 another line", false},
        // A line break where the plan has a blank: pasted into a shell, it runs the first line.
        {"elephant\ndances", "elephant dances", false},
        {"elephant dances\n", "elephant dances", false},
        {"elephant dances ", "elephant dances", false},
        {" elephant dances", "elephant dances", false},
        // A word missing, a word cut, a mark missing or another mark.
        {"retries =", "retries = 3", false},
        {"elephant dance", "elephant dances", false},
        {"dances quiet", "dances quietly", false},
        {"socket.cpp:142", "socket.cpp:142:", false},
        // Marks between words that recognition dropped or misread; at the ends one misread.
        {"retries = 3", "retries 3", true},
        {"socket.cpp;142", "socket.cpp:142", true},
        {"apples.", "apples,", true},
        {"\"hello brave world\"", "\"hello brave world\"", true},
        {"hello brave world\"", "\"hello brave world\"", false},
        {"", "elephant", false},
        {"- -", "- -", false},
    };
    for (const auto& row : rows) EXPECT_EQ(SelectionCheck::sameText(row.selected, row.planned), row.same) << row.selected;
}

// The spoken words a selection lacks: dropped from the plan, or cut short by a line's end.
TEST(SelectionCheck, SpokenWordsTheSelectionLacks) {
    using Words = std::vector<std::string>;
    const struct {
        const char* selected;
        const char* phrase;
        Words unheld;
    } rows[] = {
        {"src/net/socket.cpp:142:17:", "src net socket cpp 142 17", {}},
        {"net/socket.cpp:142:17:", "src net socket cpp 142 17", {"src"}},
        {"net/socket.cpp:142:17:", "src/net/socket.cpp:142:17", {"src"}},
        {".xlsx", "budget xlsx", {"budget"}},
        {"budget.xlsx", "budget.xlsx", {}},
        {"dances quiet", "dances quietly", {"quietly"}},
        {"elephant dance", "elephant dances", {"dances"}},
        // A word heard wrong that the screen's word replaced is held by it.
        {"quick brown fox", "quick brawn fox", {}},
        {"the quick brown fox", "quick brown", {}},
        // In order: a word held only before the one matched does not count.
        {"fox the quick", "quick fox", {"fox"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SelectionCheck::unheldWords(row.selected, row.phrase), row.unheld) << row.selected;
}

// A quotation mark at either end whose partner is not in the text is left out, with what stands
// beyond it; punctuation that is not a quote stays.
TEST(SelectionCheck, UnpairedQuotesAreLeftOut) {
    const struct {
        const char* text;
        std::pair<std::int64_t, std::int64_t> cut;
    } rows[] = {
        {"\"hello brave world\"", {0, 0}},
        {"\"hello brave", {1, 0}},
        {"brave world\"", {0, 1}},
        {"brave world\",", {0, 2}},
        {"\"hello brave world\",", {0, 0}},
        {"(\"hello", {2, 0}},
        {"\u201chello world\u201d.", {0, 0}},
        // Recognition reads one shape of quote for another.
        {"\u201chello world\"", {0, 0}},
        {"\u201chello world\u2019", {1, 1}},
        {"\"hello\" said she", {0, 0}},
        {"/var/ log/ syslog. 1", {0, 0}},
        {"counts seven apples.", {0, 0}},
        {"the users\u2019", {0, 1}},
        {"\"\"", {0, 0}},
        {"", {0, 0}},
    };
    for (const auto& row : rows) EXPECT_EQ(SelectionCheck::unpairedQuotes(row.text), row.cut) << row.text;
}

TEST(SelectionCheck, KeyPlanLimits) {
    struct Row {
        std::int64_t start, end, count, limit;
        std::vector<Key> plan;
    };
    const Row rows[] = {
        {0, 0, 10, 3000, {}},
        {0, -3, 10, 3000, keys({{Key::shiftLeft, 3}})},
        {5, 0, 4, 3000, {}},  // nothing would be left selected
        {5, 1, 5, 3000, keys({{Key::right, 5}, {Key::shiftRight, 1}})},
        {5000, 0, 10000, 3000, keys({{Key::right, 3000}, {Key::shiftRight, 3000}})},
        {-2, 0, 10, 0, {}},
        {0, 9, 10, 4, keys({{Key::shiftRight, 4}})},
        {INT64_MIN, INT64_MAX, INT64_MAX, 2, keys({{Key::left, 2}, {Key::shiftRight, 2}})},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SelectionCheck::keyPlan(row.start, row.end, row.count, row.limit), row.plan) << row.start << " " << row.end;
}
