/*
 * Checks that spoken requests to move a selection's ends by whole words become a list of
 * adjustments, each holding an end and a signed word count. The first test runs a table of
 * sentences through the parser one at a time, and the second checks the order of the results when
 * one sentence holds several requests. Lists are compared whole, so a missing, extra or reordered
 * adjustment fails. The printing helpers only serve failure messages.
 */
#include "core/smart/SmartAdjustParser.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using Adjustments = std::vector<SmartAdjustParser::Adjustment>;

namespace {

// These stand for the adjustment's first member, the atEnd flag, so the expected values below read
// as an end followed by a count.
constexpr bool atStart = false, atEnd = true;

} // namespace

namespace veltrik::SmartAdjustParser {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Adjustment.
void PrintTo(const Adjustment& a, std::ostream* os) { *os << (a.atEnd ? "(end, " : "(start, ") << a.words << ")"; }
} // namespace veltrik::SmartAdjustParser

namespace {

std::string show(const Adjustments& list) {
    std::string out;
    for (const auto& a : list) out += std::string(a.atEnd ? "end " : "start ") + std::to_string(a.words) + "; ";
    return out;
}

} // namespace

TEST(SmartAdjustParser, Sentences) {
    struct Row {
        const char* text;
        Adjustments expected;
    };
    // The sign says whether the selection grows or shrinks, not which way the end moves: "start
    // two words earlier" gives 2, while "end two words before" gives -2.
    const Row rows[] = {
        {"Two more words at the end.", {{atEnd, 2}}},
        {"one less word at the beginning", {{atStart, -1}}},
        {"three fewer words from the front", {{atStart, -3}}},
        {"a more word to start", {{atStart, 1}}},
        {"four more words on end", {{atEnd, 4}}},
        {"5 fewer words off the end", {{atEnd, -5}}},
        {"start two words earlier", {{atStart, 2}}},
        {"start a word later", {{atStart, -1}}},
        {"end one word sooner", {{atEnd, -1}}},
        {"end three words after", {{atEnd, 3}}},
        {"start before", {{atStart, 1}}},
        {"end 2 later", {{atEnd, 2}}},
        {"end two words before", {{atEnd, -2}}},
        {"start three words after", {{atStart, -3}}},
        {"start one earlier", {{atStart, 1}}},
        {"five more words to the beginning", {{atStart, 5}}},
        {"one fewer word end", {{atEnd, -1}}},
        // Without a number, and with a number outside 1 to 5, the count is one.
        {"more words at the end", {{atEnd, 1}}},
        {"6 more words at the end", {{atEnd, 1}}},
        {"six more words at the end", {{atEnd, 1}}},
        // Punctuation, case and other whitespace are only spaces.
        {"TWO MORE WORDS, AT THE END!", {}},
        {"Two more words\tat the\nend?!", {{atEnd, 2}}},
        {"two\u00A0more words at the end", {{atEnd, 2}}},
        // Nothing to adjust.
        {"", {}},
        {"select the last sentence", {}},
        {"two more", {}},
        {"extend two words", {}},
    };
    for (const auto& row : rows) {
        const auto got = SmartAdjustParser::parse(row.text);
        EXPECT_EQ(got, row.expected) << row.text << ": got " << show(got) << " expected " << show(row.expected);
    }
}

// The adjustments come in the order they were said, whichever pattern found them.
TEST(SmartAdjustParser, SpokenOrderAcrossBothForms) {
    EXPECT_EQ(SmartAdjustParser::parse("two more words at the start and end one word later"),
              (Adjustments{{atStart, 2}, {atEnd, 1}}));
    // The same two requests as above, swapped. Collecting all matches of one form before the other
    // would fail one of the pair.
    EXPECT_EQ(SmartAdjustParser::parse("end one word later and two more words at the start"),
              (Adjustments{{atEnd, 1}, {atStart, 2}}));
    // "start earlier" has no number and counts as one, and "front" names the same end as "start".
    EXPECT_EQ(SmartAdjustParser::parse("start earlier, one less word at the end, end two later, more words at the front"),
              (Adjustments{{atStart, 1}, {atEnd, -1}, {atEnd, 2}, {atStart, 1}}));
    EXPECT_EQ(SmartAdjustParser::parse("two more words at the end and three fewer words at the start"),
              (Adjustments{{atEnd, 2}, {atStart, -3}}));
    // Matches do not overlap: the first took the space before "two", so the second starts at
    // " more" and counts one.
    EXPECT_EQ(SmartAdjustParser::parse("one more word at the end two more words at the end"),
              (Adjustments{{atEnd, 1}, {atEnd, 1}}));
}
