#include "core/control/SelectionAdjust.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using SelectionAdjust::Range;

namespace {
constexpr auto S = HelperSelectionEnd::start;
constexpr auto E = HelperSelectionEnd::end;
} // namespace

TEST(SelectionAdjust, PlaceKeepsTheOtherEndAndAtLeastOneUnit) {
    struct Case {
        std::int64_t location, length;
        HelperSelectionEnd end;
        std::int64_t index;
        Range result;
    };
    const Case cases[] = {
        {10, 5, E, 3, {10, 1}},    // the end cannot come before start + 1
        {10, 5, E, 40, {10, 30}},  // nor is it limited to any text length
        {10, 5, S, 20, {14, 1}},   // the start stops one before the end
        {10, 0, S, 12, {10, 0}},   // a caret only grows backwards
        {10, 0, S, 4, {4, 6}},
        {10, 5, S, -3, {0, 15}},   // a negative index is the text's start
        {-4, 2, E, 5, {0, 5}},     // a negative location counts from 0
        {10, 0, E, 10, {10, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.location << "," << c.length << " end " << int(c.end) << " to " << c.index);
        EXPECT_EQ(SelectionAdjust::place(c.location, c.length, c.end, c.index), c.result);
    }
}

TEST(SelectionAdjust, NudgesByCharacterAndWord) {
    struct Case {
        const char* text;
        std::int64_t location, length;
        HelperSelectionEnd end;
        bool word, forward;
        Range result;
    };
    // "it’s" with U+2019; "😀" is one surrogate pair (two units) at 6 and 7 in "hello 😀x".
    const Case cases[] = {
        {"hello world", 0, 0, E, true, true, {0, 5}},
        {"hello world", 0, 5, E, true, true, {0, 11}},
        {"hello world", 0, 11, E, true, true, {0, 11}},
        {"hello world", 0, 11, E, false, true, {0, 11}}, // a character step stays at the end
        {"hello world", 0, 11, E, true, false, {0, 6}},  // back to the start of "world"
        {"hello world", 0, 1, E, true, false, {0, 1}},   // never before start + 1
        {"hello world", 11, 0, E, false, true, {11, 0}}, // a start at the end gives a caret
        {"hello world", 6, 5, S, true, true, {10, 1}},   // the start stops one before the end
        {"hello world", 6, 5, S, true, false, {0, 11}},
        {"hello world", 6, 5, S, false, false, {5, 6}},
        {"hello world", 0, 3, S, false, false, {0, 3}},
        {"it's done", 0, 0, E, true, true, {0, 4}},
        {"it\u2019s done", 0, 0, E, true, true, {0, 4}},
        {"it\u2019s done", 9, 0, S, true, false, {5, 4}},
        {"it\u2019s done", 4, 0, S, true, false, {0, 4}},
        {"ab\U0001F600cd", 0, 0, E, true, true, {0, 2}},  // the emoji ends the word
        {"ab\U0001F600cd", 0, 2, E, true, true, {0, 6}},  // and is skipped as no word
        {"ab\U0001F600cd", 6, 0, S, true, false, {4, 2}},
        {"ab\U0001F600cd", 4, 0, S, true, false, {0, 4}},
        {"hello", -5, 100, E, false, true, {0, 5}},       // clamped into the text
        {"", 0, 0, E, true, true, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" " << c.location << "," << c.length << " end "
                                        << int(c.end) << " word " << c.word << " forward " << c.forward);
        EXPECT_EQ(SelectionAdjust::adjust(c.text, c.location, c.length, c.end, c.word, c.forward), c.result);
    }
}

TEST(SelectionAdjust, WordStepsLookPastTheTextAsNoWord) {
    const std::vector<std::uint16_t> units{'a', 'b', ' ', 'c'};
    EXPECT_EQ(SelectionAdjust::step(9, true, 4, false, units), 3);
    EXPECT_EQ(SelectionAdjust::step(0, true, 4, false, units), 0);
    EXPECT_EQ(SelectionAdjust::step(2, true, 4, true, units), 4);
    EXPECT_EQ(SelectionAdjust::step(0, false, 4, false, units), 0);
    EXPECT_EQ(SelectionAdjust::step(4, false, 4, true, units), 4);
}

TEST(SelectionAdjust, KeyStrokesAreShiftedArrows) {
    using K = SelectionAdjust::KeyStroke;
    EXPECT_EQ(SelectionAdjust::keyStroke(true, false), (K{123, HelperModifiers(1)}));
    EXPECT_EQ(SelectionAdjust::keyStroke(false, false), (K{124, HelperModifiers(1)}));
    EXPECT_EQ(SelectionAdjust::keyStroke(true, true), (K{123, HelperModifiers(5)}));
    EXPECT_EQ(SelectionAdjust::keyStroke(false, true), (K{124, HelperModifiers(5)}));
}
