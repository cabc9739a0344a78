/*
 * Pins down the smart command value types and the Unicode helpers: raw values and names, spoken
 * summaries, normalization, equality, grapheme splitting and trimming. Table rows mostly pair an
 * input with its expected result, and the streamed name or text tells which row failed. Commands
 * come from a shared helper taking kind, start phrase, end phrase, unit, app name, actions,
 * ordinal and bullet flag; trailing arguments may be left out.
 */
#include "core/smart/SmartVoice.hpp"
#include "core/smart/UnicodeText.hpp"
#include "core/smart/tests/SmartCommandTesting.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using veltrik::testing::command;
using A = SmartAction;
using T = SmartTargetKind;
using U = SmartUnit;

TEST(SmartRecords, RawValues) {
    // Raw values run without gaps from 0 to nth at 6, so inserting a kind before nth shifts the
    // numbers and fails here. 7 is the first value past the end, 255 the largest a byte holds.
    for (std::uint8_t raw = 0; raw <= 6; ++raw) EXPECT_EQ(smartTargetKind(raw), T(raw));
    EXPECT_EQ(smartTargetKind(6), T::nth);
    EXPECT_EQ(smartTargetKind(7), std::nullopt);
    EXPECT_EQ(smartTargetKind(255), std::nullopt);
    EXPECT_EQ(smartUnit(2), U::paragraph);
    EXPECT_EQ(smartUnit(3), std::nullopt);
    EXPECT_EQ(smartSelectResultMethod(2), SmartSelectResult::Method::ocr);
    EXPECT_EQ(smartSelectResultMethod(3), std::nullopt);

    // Both arrays follow the order of allSmartActions, so reordering that list means reordering
    // these too.
    const char* names[] = {"copy", "cut", "paste", "delete", "undo"};
    const char* titles[] = {"Copy", "Cut", "Paste", "Delete", "Undo"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rawValue(allSmartActions[i]), names[i]);
        EXPECT_EQ(title(allSmartActions[i]), titles[i]);
        EXPECT_EQ(smartAction(names[i]), allSmartActions[i]);
        // An action hashes exactly like its name as a string_view, not like its enum number.
        EXPECT_EQ(std::hash<A>{}(allSmartActions[i]), std::hash<std::string_view>{}(names[i]));
    }
    // Parsing is exact: letter case, a trailing space or a trailing newline each make the name
    // unknown, with no trimming first.
    for (const char* other : {"Delete", "remove", "COPY", "", "copy ", "undo\n"}) EXPECT_EQ(smartAction(other), std::nullopt) << other;
    EXPECT_TRUE(isDestructive(A::cut));
    EXPECT_TRUE(isDestructive(A::delete_));
    EXPECT_FALSE(isDestructive(A::copy));
    // One destructive action anywhere in the list is enough to mark the whole command.
    EXPECT_TRUE(command(T::all, "", "", U::range, "", {A::copy, A::delete_}).isDestructive());
    EXPECT_FALSE(command(T::all, "", "", U::range, "", {A::copy, A::paste, A::undo}).isDestructive());
}

TEST(SmartRecords, OrdinalWords) {
    // Ordinals without a word fall back to # and the number. INT64_MIN has no positive counterpart
    // in 64 bits, so an implementation that negates the number first would overflow on it.
    const std::pair<std::int64_t, const char*> rows[] = {
        {-2, "second to last"}, {-1, "last"}, {1, "first"}, {3, "third"}, {10, "tenth"},
        {0, "#0"},  {11, "#11"}, {-3, "#-3"}, {INT64_MIN, "#-9223372036854775808"}};
    for (auto [n, word] : rows) EXPECT_EQ(SmartVoiceCommand::ordinalWord(n), word) << n;
}

TEST(SmartRecords, Summaries) {
    // The range unit reads as "text" between phrases but as "paragraph" for nth and atPointer. The
    // app name is left out at the pointer, and the bullet flag changes the wording for nth but not
    // for all. With current, only the actions are spoken.
    const std::pair<SmartVoiceCommand, const char*> rows[] = {
        {command(T::phrases, "hello", "world", U::range, "Notes", {A::copy, A::delete_}),
         "Select the text from \u201Chello\u201D to \u201Cworld\u201D in Notes, then Copy, then Delete"},
        {command(T::phrases, "one", "", U::sentence), "Select the sentence from \u201Cone\u201D"},
        {command(T::phrases, "one", "", U::paragraph, "Mail"), "Select the paragraph from \u201Cone\u201D in Mail"},
        {command(T::nth, "", "", U::range, "", {}, -2, true), "Select the second to last bullet"},
        {command(T::nth, "", "", U::sentence, "Pages", {A::cut}, 3), "Select the third sentence in Pages, then Cut"},
        {command(T::nth, "", "", U::range, "", {}, 12), "Select the #12 paragraph"},
        {command(T::current, "", "", U::range, "", {A::undo}), "Undo"},
        {command(T::current), "Nothing to do"},
        {command(T::atPointer, "", "", U::range, "Notes"), "Select this paragraph (at the pointer)"},
        {command(T::atPointer, "", "", U::sentence), "Select this sentence (at the pointer)"},
        {command(T::lastSentence, "", "", U::range, "", {A::paste}), "Select the last sentence, then Paste"},
        {command(T::lastParagraph), "Select the last paragraph"},
        {command(T::all, "", "", U::range, "", {}, 3, true), "Select all"},
    };
    for (const auto& [c, text] : rows) EXPECT_EQ(c.summary(), text);
}

TEST(SmartRecords, Normalized) {
    struct Row {
        const char* name;
        SmartVoiceCommand in;
        std::optional<SmartVoiceCommand> out;
    };
    // Normalizing clears fields the kind does not use and gives nullopt when nothing usable
    // remains. Neighbouring repeats collapse before the limit of four applies: copy, copy, cut,
    // cut, copy becomes copy, cut, copy, whereas cutting to four first would lose the last copy.
    // Phrases lose outer punctuation, so "e.g." becomes "e.g", while the app name "Mail app."
    // keeps its full stop.
    const Row rows[] = {
        {"current without actions", command(T::current), std::nullopt},
        {"nth with ordinal 0", command(T::nth, "", "", U::sentence), std::nullopt},
        {"phrases with only punctuation", command(T::phrases, ", ...", "x"), std::nullopt},
        {"atPointer range becomes paragraph", command(T::atPointer, "a", "b", U::range, " Notes\n", {A::copy}, 2, true),
         command(T::atPointer, "", "", U::paragraph, "Notes", {A::copy})},
        {"phrases trimmed, actions reduced",
         command(T::phrases, "\u00A0\u201Chello,\u201D ", "world.", U::range, "\t\u2028Mail app.\u3000",
                 {A::copy, A::copy, A::cut, A::cut, A::copy}, 3, true),
         command(T::phrases, "hello", "world", U::range, "Mail app.", {A::copy, A::cut, A::copy})},
        {"six alternating actions keep four", command(T::all, "x", "", U::range, "", {A::copy, A::cut, A::copy, A::cut, A::copy, A::cut}),
         command(T::all, "", "", U::range, "", {A::copy, A::cut, A::copy, A::cut})},
        {"nth keeps ordinal and bullets, loses phrases", command(T::nth, "a", "b", U::sentence, "", {}, -1, true),
         command(T::nth, "", "", U::sentence, "", {}, -1, true)},
        {"inner punctuation stays", command(T::phrases, "(it's)", "e.g.", U::range), command(T::phrases, "it's", "e.g", U::range)},
    };
    for (const auto& row : rows) EXPECT_EQ(row.in.normalized(), row.out) << row.name;
    auto n = command(T::phrases, "a", "", U::range, "", {A::paste}, 3, true).normalized();
    // Stops the test here on nullopt, since the next line dereferences the result.
    ASSERT_TRUE(n);
    EXPECT_EQ(n->summary(), "Select the text from \u201Ca\u201D, then Paste");
}

TEST(SmartRecords, EqualityIsCanonicalForTexts) {
    const std::string precomposed = "caf\u00E9", decomposed = "cafe\u0301";
    EXPECT_TRUE(unicode::canonicallyEqual(precomposed, decomposed));
    EXPECT_FALSE(unicode::canonicallyEqual("cafe", "caf\u00E9"));
    // Both bytes are invalid UTF-8. Comparing them after replacement with U+FFFD would wrongly
    // make them equal.
    EXPECT_FALSE(unicode::canonicallyEqual("\xFF", "\xFE"));
    EXPECT_EQ(command(T::phrases, precomposed), command(T::phrases, decomposed));
    EXPECT_NE(command(T::nth, "", "", U::range, "", {}, 1, true), command(T::nth, "", "", U::range, "", {}, 1, false));
    // Equality compares action lists as given; repeats are only reduced by normalizing.
    EXPECT_NE(command(T::all, "", "", U::range, "", {A::copy}), command(T::all, "", "", U::range, "", {A::copy, A::copy}));
    // The two results differ in the composition of their text and in the sign of a zero, yet must
    // be equal, which a bytewise comparison would not give.
    const SmartSelectResult a{SmartSelectResult::Method::ocr, "screen", decomposed, {0.0, 1}, {2, 3}};
    const SmartSelectResult b{SmartSelectResult::Method::ocr, "screen", precomposed, {-0.0, 1}, {2, 3}};
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.found());
    EXPECT_FALSE(SmartSelectResult{}.found());
    const OCRWord w{"x", {{1, 2}, {3, 4}}, Rect{}, std::nullopt};
    EXPECT_EQ(w, w);
    // A present but default Rect is not the same as an absent one.
    EXPECT_NE(w, (OCRWord{"x", {{1, 2}, {3, 4}}, std::nullopt, std::nullopt}));
}

TEST(UnicodeText, GraphemesAndTrimming) {
    // Counts are of user-perceived characters: CR LF is one, a joined emoji sequence is one, and
    // two regional indicators form one flag, so the flag plus "!" gives 2.
    const std::pair<std::string, std::size_t> counts[] = {
        {"", 0}, {"hello", 5}, {"\r\n", 1}, {"e\u0301", 1}, {"\U0001F469\u200D\U0001F4BB", 1}, {"\U0001F1E9\U0001F1EA!", 2}};
    for (const auto& [text, n] : counts) {
        EXPECT_EQ(unicode::graphemeCount(text), n) << text;
        EXPECT_EQ(unicode::characters(text).size(), n) << text;
        EXPECT_EQ(unicode::toUtf8(unicode::toUtf16(text)), text);
    }
    EXPECT_EQ(unicode::characters("a\r\nb\u00E9\U0001F600"), (std::vector<std::string_view>{"a", "\r\n", "b", "\u00E9", "\U0001F600"}));
    // The invalid byte becomes one U+FFFD and decoding resumes at the very next byte, keeping the
    // x.
    EXPECT_EQ(unicode::toUtf16("\xFFx"), u"\uFFFDx");
    // A lone UTF-16 unit of a surrogate pair is neither space, letter nor punctuation.
    for (char32_t unit : {char32_t(0xD83D), char32_t(0xDE00)}) {
        EXPECT_FALSE(unicode::isWhitespaceOrNewline(unit));
        EXPECT_FALSE(unicode::isHorizontalWhitespace(unit));
        EXPECT_FALSE(unicode::isLetterOrNumber(unit));
        EXPECT_FALSE(unicode::isPunctuation(unit));
    }
    EXPECT_TRUE(unicode::isHorizontalWhitespace(U'\t'));
    EXPECT_TRUE(unicode::isHorizontalWhitespace(U'\u00A0'));
    EXPECT_FALSE(unicode::isHorizontalWhitespace(U'\n'));
    EXPECT_FALSE(unicode::isHorizontalWhitespace(U'\u2028'));
    // With false only whitespace and line breaks are trimmed, U+2029 and U+0085 included; true
    // strips outer punctuation as well.
    EXPECT_EQ(unicode::trimmed("  \u00A0x y\u2029\u0085", false), "x y");
    EXPECT_EQ(unicode::trimmed("\u00BFqu\u00E9?\u00BB", true), "qu\u00E9");
    EXPECT_EQ(unicode::trimmed("...", true), "");
    EXPECT_EQ(unicode::trimmed("$5", true), "$5"); // symbols are not punctuation
}
