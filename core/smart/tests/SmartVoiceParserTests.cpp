/*
 * Checks how a spoken sentence becomes a command with a target, phrases, unit, app hint, ordinal
 * and actions. The main test is a table that pairs an utterance with the whole expected command,
 * or with no value when nothing usable was said. Because whole commands are compared, a row also
 * checks the fields it leaves at their defaults. The later tests cover instruction words inside a
 * phrase, and input with broken bytes, a zero byte or great length. show serves only the failure
 * messages of the table.
 */
#include "core/smart/SmartVoiceParser.hpp"
#include "core/smart/tests/SmartCommandTesting.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using veltrik::testing::command;
using A = SmartAction;
using T = SmartTargetKind;
using U = SmartUnit;

namespace {

// Spells out a command for a failure message, its fields after its summary. The unit appears as
// its number and strings stand in quotes, so an empty hint or a stray space stays visible. A
// missing command becomes "no value", which lets the same function print both sides of a
// comparison.
std::string show(const std::optional<SmartVoiceCommand>& c) {
    if (!c) return "no value";
    std::string actions;
    // Keeps the order of the list, since the order in which actions were said is part of the
    // result.
    for (auto a : c->actions) actions += std::string(rawValue(a)) + " ";
    return c->summary() + " [unit " + std::to_string(int(c->unit)) + ", hint \"" + c->appHint + "\", start \"" +
           c->startPhrase + "\", end \"" + c->endPhrase + "\", ordinal " + std::to_string(c->ordinal) + ", bullets " +
           std::to_string(c->bullets) + ", actions " + actions + "]";
}

} // namespace

// Case, extra spaces and closing punctuation make no difference, and phrases come out in lower
// case. App hints get capitals, so "in google chrome" gives "Google Chrome". At most four
// different actions are kept, in the order said: "copy, cut, paste, delete, undo" loses undo, and
// "copy copy cut" gives copy and cut. Actions match whole words, so "recopy this" contains none.
TEST(SmartVoiceParser, Utterances) {
    struct Row {
        const char* utterance;
        // No value means the parser must refuse the utterance, which is not the same as returning
        // a command with default fields.
        std::optional<SmartVoiceCommand> expected;
    };
    // Small differences decide the target. "the last sentence" and "the previous paragraph" have
    // targets of their own, with the unit left at range, while "the last item" and "the second to
    // last sentence" become nth with ordinals -1 and -2. Bullets, items and points are counted as
    // paragraphs with the bullets flag set. Number words reach as far as "tenth", so "eleventh"
    // gives no value. "everything" counts only together with a word such as select or copy.
    const Row rows[] = {
        // Phrases with a start and an end; the synonyms of delete.
        {"Select from hello to world and copy it.", command(T::phrases, "hello", "world", U::range, "", {A::copy})},
        {"Select from the beginning to the end and erase", command(T::phrases, "the beginning", "the end", U::range, "", {A::delete_})},
        {"select from one through three and remove", command(T::phrases, "one", "three", U::range, "", {A::delete_})},
        {"Starts with good morning, and ends with regards then cut", command(T::phrases, "good morning", "regards", U::range, "", {A::cut})},
        {"select the paragraph beginning with dear team ending with thanks",
         command(T::phrases, "dear team", "thanks", U::paragraph)},
        {"select the text starting with once upon a time in notes and copy",
         command(T::phrases, "once upon a time", "", U::range, "Notes", {A::copy})},
        // The sentence-that-says form.
        {"select the sentence that says we will ship", command(T::phrases, "we will ship", "", U::sentence)},
        {"cut the words hello there", command(T::phrases, "hello there", "", U::range, "", {A::cut})},
        // all and its fallback.
        {"select all and copy", command(T::all, "", "", U::range, "", {A::copy})},
        {"Select everything.", command(T::all)},
        {"copy everything", command(T::all, "", "", U::range, "", {A::copy})},
        {"everything", std::nullopt},
        // nth.
        {"the second to last bullet", command(T::nth, "", "", U::paragraph, "", {}, -2, true)},
        {"copy the second to last sentence", command(T::nth, "", "", U::sentence, "", {A::copy}, -2, false)},
        {"select the 3rd sentence in notes", command(T::nth, "", "", U::sentence, "Notes", {}, 3)},
        {"the last item", command(T::nth, "", "", U::paragraph, "", {}, -1, true)},
        {"select the first paragraph in google chrome then copy", command(T::nth, "", "", U::paragraph, "Google Chrome", {A::copy}, 1)},
        {"delete the tenth bullet points", command(T::nth, "", "", U::paragraph, "", {A::delete_}, 10, true)},
        // The last sentence and paragraph, with their hints.
        {"select the last sentence", command(T::lastSentence)},
        {"copy the previous paragraph in mail", command(T::lastParagraph, "", "", U::range, "Mail", {A::copy})},
        {"cut the last sentence in text edit", command(T::lastSentence, "", "", U::range, "Text Edit", {A::cut})},
        // atPointer takes no hint.
        {"select this paragraph and delete", command(T::atPointer, "", "", U::paragraph, "", {A::delete_})},
        {"copy that sentence in notes", command(T::atPointer, "", "", U::sentence, "", {A::copy})},
        {"select current paragraph in safari and cut", command(T::atPointer, "", "", U::paragraph, "", {A::cut})},
        // Stop words and one-letter names are no hint.
        {"copy in it", command(T::current, "", "", U::range, "", {A::copy})},
        {"select the last paragraph in the", command(T::lastParagraph)},
        {"select the last paragraph in this and copy", command(T::lastParagraph, "", "", U::range, "", {A::copy})},
        {"select the last sentence in x", command(T::lastSentence)},
        // Repeated actions, and actions in the order said.
        {"copy copy cut", command(T::current, "", "", U::range, "", {A::copy, A::cut})},
        {"undo", command(T::current, "", "", U::range, "", {A::undo})},
        {"paste then copy then erase then undo then cut", command(T::current, "", "", U::range, "", {A::paste, A::copy, A::delete_, A::undo})},
        {"recopy this", std::nullopt},
        // Nothing usable.
        {"select the eleventh paragraph", std::nullopt},
        {"hello", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        // Typographic quotes and apostrophes become plain ones, and are trimmed off phrases.
        {"select the sentence that says \u201Cwe will ship\u201D", command(T::phrases, "we will ship", "", U::sentence)},
        {"select from \u201Chello\u201D to \u201Cworld\u201D and copy", command(T::phrases, "hello", "world", U::range, "", {A::copy})},
        {"cut the word don\u2019t", command(T::phrases, "don't", "", U::range, "", {A::cut})},
        {"select from \u2018hello\u2019 to world", command(T::phrases, "hello", "world")},
        {"Select from \u201CIt\u2019s late,\u201D to goodbye!", command(T::phrases, "it's late", "goodbye")},
        // Guards, hints, ordinals and the fallback in further combinations.
        {"select from hello to world in notes", command(T::phrases, "hello", "world", U::range, "Notes")},
        {"select from hello to world then copy", command(T::phrases, "hello", "world", U::range, "", {A::copy})},
        {"delete the word hello in mail", command(T::phrases, "hello", "", U::range, "Mail", {A::delete_})},
        {"select the paragraph that says dear team", command(T::phrases, "dear team", "", U::paragraph)},
        {"select the second paragraph", command(T::nth, "", "", U::paragraph, "", {}, 2, false)},
        {"select the 2nd list item", command(T::nth, "", "", U::paragraph, "", {}, 2, true)},
        {"copy the first point", command(T::nth, "", "", U::paragraph, "", {A::copy}, 1, true)},
        {"copy the last item in notes", command(T::nth, "", "", U::paragraph, "Notes", {A::copy}, -1, true)},
        {"select the second to last paragraph", command(T::nth, "", "", U::paragraph, "", {}, -2, false)},
        {"select the first sentence then copy it", command(T::nth, "", "", U::sentence, "", {A::copy}, 1)},
        {"select the previous sentence", command(T::lastSentence)},
        {"select this sentence.", command(T::atPointer, "", "", U::sentence)},
        {"select everything and copy", command(T::all, "", "", U::range, "", {A::copy})},
        {"copy all", command(T::all, "", "", U::range, "", {A::copy})},
        {"undo undo", command(T::current, "", "", U::range, "", {A::undo})},
        {"copy, cut, paste, delete, undo", command(T::current, "", "", U::range, "", {A::copy, A::cut, A::paste, A::delete_})},
        {"select the first bullet in the", command(T::nth, "", "", U::paragraph, "", {}, 1, true)},
        // The lazy hint group runs on to the end when a one-letter word follows " in ".
        {"select the last sentence in x and copy", command(T::lastSentence, "", "", U::range, "X And Copy", {A::copy})},
        // Punctuation and spacing.
        {"  SELECT   from Hello\tto World?!  ", command(T::phrases, "hello", "world")},
        {"select from caf\u00C9 to na\u00CFve", command(T::phrases, "caf\u00E9", "na\u00EFve")},
    };
    // EXPECT instead of ASSERT lets the remaining rows run after a failure, so one run shows every
    // row that broke.
    for (const auto& row : rows) {
        const auto parsed = SmartVoiceParser::parse(row.utterance);
        // The optionals are compared as they are: two without a value are equal, and one without a
        // value differs from any command, so refused utterances need no branch of their own. The
        // message is put together only on failure.
        EXPECT_EQ(parsed, row.expected) << row.utterance << "\n  got      " << show(parsed) << "\n  expected "
                                        << show(row.expected);
    }
}

// The phrase's span goes before anything else is read: a word inside it is no action, no hint.
TEST(SmartVoiceParser, PhraseSpanIsRemovedBeforeTheRest) {
    // Here "copy" is the phrase and must not turn up as an action as well. The phrase stops before
    // " in ", so "notes" is still read as the hint.
    EXPECT_EQ(SmartVoiceParser::parse("select the words copy in notes"),
              command(T::phrases, "copy", "", U::range, "Notes"));
    // cut and paste both stand inside the phrases, so the expected command has no actions. Looking
    // for actions in the whole utterance would find two.
    EXPECT_EQ(SmartVoiceParser::parse("select from cut here to paste there"), command(T::phrases, "cut here", "paste there"));
    // The unit comes from the whole sentence, the phrase included; paragraph wins over sentence.
    EXPECT_EQ(SmartVoiceParser::parse("select from one sentence to the paragraph"),
              command(T::phrases, "one sentence", "the paragraph", U::paragraph));
}

// Broken UTF-8 becomes replacement characters; long or odd input parses without trouble.
TEST(SmartVoiceParser, OddInput) {
    // \xC3 opens a two-byte character but a space follows, which gives one replacement character
    // and keeps the space. \xFF and \xFE cannot start a character and give one each. The words
    // "to" and "and copy" around them must still be recognised.
    EXPECT_EQ(SmartVoiceParser::parse("select from caf\xC3 to \xFF\xFE end and copy"),
              command(T::phrases, "caf\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD end", U::range, "", {A::copy}));
    // The length 8 counts four letters, the zero byte and three letters; without it the string
    // would end after "copy". The result matches that of "copy all", so the zero byte may neither
    // end the text nor join the two words.
    EXPECT_EQ(SmartVoiceParser::parse(std::string("copy\0all", 8)), command(T::all, "", "", U::range, "", {A::copy}));
    // Builds a start phrase of 2001 words, more than 10,000 characters in all. The end phrase and
    // the action come after it, so they can be right only if the parser reads through to the end.
    std::string longSentence = "select from start";
    for (int i = 0; i < 2000; ++i) longSentence += " word";
    longSentence += " to finish and cut";
    const auto parsed = SmartVoiceParser::parse(longSentence);
    // Leaves the test when there is no command, because reading through an empty optional below is
    // undefined behaviour.
    ASSERT_TRUE(parsed);
    // The end phrase stops before "and cut", which is then read as the action and not as part of
    // the phrase.
    EXPECT_EQ(parsed->endPhrase, "finish");
    EXPECT_EQ(parsed->actions, std::vector<A>{A::cut});
}
