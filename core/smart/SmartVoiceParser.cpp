/*
 * Parses a spoken English sentence into a smart command. workText() first brings it into one
 * lowercase, space-padded form that the patterns depend on. parse() then looks for a target, from
 * the most specific wording to the least, and reads the app name and the actions from the same
 * text, minus a phrase match if there was one. The compiled patterns are shared by all calls
 * through grammar() and are not changed after construction. normalized() has the last word on
 * whether a command results.
 */
#include "core/smart/SmartVoiceParser.hpp"

#include "core/base/Text.hpp"
#include "core/smart/FixedRegex.hpp"
#include "core/smart/UnicodeText.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltrik::SmartVoiceParser {

namespace {

// Several words may stand for one action, as "remove" and "erase" do for delete. The words in
// endGuard must match this table, or a phrase would run on over a new action word.
struct ActionWord {
    const char* word;
    SmartAction action;
};

// Searched in this order; the actions are then sorted by where they were said.
constexpr ActionWord actionWords[] = {
    {"copy", SmartAction::copy},      {"cut", SmartAction::cut},        {"paste", SmartAction::paste},
    {"delete", SmartAction::delete_}, {"remove", SmartAction::delete_}, {"erase", SmartAction::delete_},
    {"undo", SmartAction::undo},
};

// Must cover the single words of the ordinal pattern: one that matches there but is absent here
// makes findOrdinal() give up. "second to last" is not listed because it is handled before the
// lookup.
constexpr std::pair<std::u16string_view, std::int64_t> ordinalWords[] = {
    {u"first", 1},   {u"1st", 1}, {u"second", 2}, {u"2nd", 2},  {u"third", 3},  {u"3rd", 3},
    {u"fourth", 4},  {u"4th", 4}, {u"fifth", 5},  {u"5th", 5},  {u"sixth", 6},  {u"6th", 6},
    {u"seventh", 7}, {u"eighth", 8}, {u"ninth", 9}, {u"tenth", 10}, {u"last", -1},
};

// A phrase stops before " and " plus an action word, before " then ", before " in " plus one word,
// or at the end.
const std::string endGuard = "(?= and (?:copy|cut|paste|delete|remove|erase|undo)| then | in [a-z]+ |$| $)";

// Every pattern of the grammar, compiled together on first use so that a broken one shows at once.
struct Grammar {
    // Many of these patterns begin and end with a literal space in place of a word boundary. They
    // match at the start or end of a sentence only because workText() pads it.
    FixedRegex closingPunctuation{R"([.!?]+\s*$)"};
    FixedRegex whitespace{R"(\s+)"};
    // Tried in this order; the last two end in an empty group, so their end phrase is empty.
    FixedRegex phrases[4] = {
        FixedRegex("(?:starts?|starting|begins?|beginning) with (.+?),? (?:and )?(?:that )?(?:ends?|ending) with (.+?)" +
                   endGuard),
        FixedRegex("from (.+?) (?:to|through|until|till) (.+?)" + endGuard),
        FixedRegex("(?:starts?|starting|begins?|beginning) with (.+?)" + endGuard + "()"),
        FixedRegex("(?:that says|saying|the words?) (.+?)" + endGuard + "()"),
    };
    FixedRegex ordinal{" (?:the )?(first|1st|second|2nd|third|3rd|fourth|4th|fifth|5th|sixth|6th|seventh|eighth|"
                       "ninth|tenth|second to last|last) (bullet|bullet point|point|item|list item|paragraph|sentence)s? "};
    FixedRegex atPointer{" (this|current|that) (sentence|paragraph) "};
    FixedRegex lastSentence{" (last|previous) sentence "};
    FixedRegex lastParagraph{" (last|previous) paragraph "};
    // Takes the shortest name of 2 to 25 letters and spaces that is followed by "and", "then" or
    // the end of the text.
    FixedRegex appHint{" in ([a-z][a-z ]{1,24}?) (and|then|$)"};
    FixedRegex appHintCleanup{"^ in | (and|then)$"};
    FixedRegex allWord{R"(\b(all|everything)\b)"};
    // "\b" + word + "\b" for each action word, in table order.
    std::vector<std::pair<std::unique_ptr<FixedRegex>, SmartAction>> actions;

    Grammar() {
        for (const auto& [word, action] : actionWords)
            actions.emplace_back(std::make_unique<FixedRegex>(std::string(R"(\b)") + word + R"(\b)"), action);
    }
};

const Grammar& grammar() {
    static const Grammar g;
    return g;
}

bool contains(std::u16string_view text, std::u16string_view piece) { return text.find(piece) != std::u16string_view::npos; }

// A span holds a begin and an end offset, not a length. The result is a view, so it must not be
// used after the text is changed.
std::u16string_view slice(std::u16string_view text, FixedRegex::Span span) {
    return text.substr(std::size_t(span.first), std::size_t(span.second - span.first));
}

// Lowercase, plain quotes, one space around, no closing punctuation, single spaces.
std::u16string workText(std::string_view utterance) {
    std::u16string text = unicode::toUtf16(lowercased(utterance));
    for (auto& c : text) {
        if (c == u'\u2019') c = u'\'';
        else if (c == u'\u201C' || c == u'\u201D') c = u'"';
    }
    // The padding goes on before the punctuation is cut, and the cut leaves a space behind, so the
    // text still ends in one: "Select ALL." becomes " select all. " and then " select all ". Marks
    // inside the sentence stay.
    text = u" " + text + u" ";
    text = grammar().closingPunctuation.replacingMatches(text, u" ");
    return grammar().whitespace.replacingMatches(text, u" ");
}

// A phrase of nothing but spaces, quotes and commas becomes empty, which findPhrase() takes as no
// match for a start phrase.
std::u16string_view trimmedPhrase(std::u16string_view phrase) {
    constexpr std::u16string_view strip = u" \"',";
    const auto begin = phrase.find_first_not_of(strip);
    if (begin == std::u16string_view::npos) return {};
    return phrase.substr(begin, phrase.find_last_not_of(strip) - begin + 1);
}

// The span covers the cue words as well as both phrases, since parse() removes that whole stretch
// from the text.
struct PhraseHit {
    std::string start;
    std::string end;
    SmartUnit unit = SmartUnit::range;
    FixedRegex::Span span;
};

// The unit is read from the whole sentence, and "paragraph" wins over "sentence" if both occur.
// For " select from hello to world and copy " the second pattern gives "hello" and "world"; the
// guard only looks ahead, so " and copy" stays outside the span for findActions().
std::optional<PhraseHit> findPhrase(std::u16string_view text) {
    const SmartUnit unit = contains(text, u"paragraph")  ? SmartUnit::paragraph
                           : contains(text, u"sentence") ? SmartUnit::sentence
                                                         : SmartUnit::range;
    for (const auto& pattern : grammar().phrases) {
        const auto match = pattern.firstMatchWithGroups(text);
        if (!match) continue;
        auto group = [&](std::size_t i) {
            if (i >= match->groups.size() || !match->groups[i]) return std::u16string_view();
            return trimmedPhrase(slice(text, *match->groups[i]));
        };
        const auto start = group(1);
        if (start.empty()) continue;
        return PhraseHit{unicode::toUtf8(start), unicode::toUtf8(group(2)), unit, match->span()};
    }
    return std::nullopt;
}

struct OrdinalHit {
    std::int64_t ordinal = 0;
    SmartUnit unit = SmartUnit::paragraph;
    bool bullets = false;
};

// " copy the third bullet point " matches up to "bullet", which splits into "third" and "bullet"
// and gives ordinal 3 with bullets set. A noun other than sentence or paragraph counts list items.
std::optional<OrdinalHit> findOrdinal(std::u16string_view text) {
    const auto span = grammar().ordinal.firstMatch(text);
    if (!span) return std::nullopt;
    const auto m = slice(text, *span);
    const bool paragraph = contains(m, u"paragraph"), sentence = contains(m, u"sentence");
    // Tested before splitting, because the first piece alone would be "second" and read as 2.
    if (contains(m, u"second to last"))
        return OrdinalHit{-2, sentence ? SmartUnit::sentence : SmartUnit::paragraph, !paragraph && !sentence};

    std::vector<std::u16string_view> pieces;
    for (std::size_t at = 0; at < m.size();) {
        const auto next = std::min(m.find(u' ', at), m.size());
        const auto piece = m.substr(at, next - at);
        if (!piece.empty() && piece != u"the") pieces.push_back(piece);
        at = next + 1;
    }
    if (pieces.empty()) return std::nullopt;
    const auto word = std::find_if(std::begin(ordinalWords), std::end(ordinalWords),
                                   [&](const auto& entry) { return entry.first == pieces.front(); });
    if (word == std::end(ordinalWords)) return std::nullopt;
    const auto rest = pieces.size() > 1 ? pieces[1] : std::u16string_view();
    const bool restSentence = rest.starts_with(u"sentence"), restParagraph = rest.starts_with(u"paragraph");
    // "the last sentence" and "the last paragraph" mean the unit before the cursor.
    if (word->second == -1 && (restSentence || restParagraph)) return std::nullopt;
    if (restSentence) return OrdinalHit{word->second, SmartUnit::sentence, false};
    if (restParagraph) return OrdinalHit{word->second, SmartUnit::paragraph, false};
    return OrdinalHit{word->second, SmartUnit::paragraph, true};
}

bool acceptsAppHint(SmartTargetKind target) {
    return target == SmartTargetKind::phrases || target == SmartTargetKind::lastSentence ||
           target == SmartTargetKind::lastParagraph || target == SmartTargetKind::nth;
}

// The hint's letters are a to z only: each word gets an uppercase first letter.
std::string capitalized(std::u16string_view name) {
    std::string out;
    bool wordStart = true;
    for (char16_t c : name) {
        // Narrowing to char loses nothing here, as the hint pattern lets through only a to z and
        // spaces.
        const char ascii = char(c);
        if (wordStart && ascii >= 'a' && ascii <= 'z') out += char(ascii - 'a' + 'A');
        else if (!wordStart && ascii >= 'A' && ascii <= 'Z') out += char(ascii - 'A' + 'a');
        else out += ascii;
        wordStart = ascii == ' ' || ascii == '\t';
    }
    return out;
}

// From " in text editor and" the cleanup strips " in " and " and", which gives "Text Editor". Only
// the first match is considered: if it is just "the", "it" or "this", there is no hint, even if
// another "in" follows.
std::optional<std::string> findAppHint(std::u16string_view text) {
    const auto span = grammar().appHint.firstMatch(text);
    if (!span) return std::nullopt;
    const auto cleaned = grammar().appHintCleanup.replacingMatches(slice(text, *span), u"");
    std::u16string_view name = cleaned;
    const auto begin = name.find_first_not_of(u" \t");
    if (begin == std::u16string_view::npos) return std::nullopt;
    name = name.substr(begin, name.find_last_not_of(u" \t") - begin + 1);
    if (name == u"the" || name == u"it" || name == u"this") return std::nullopt;
    return capitalized(name);
}

// The patterns run in table order, so "paste then copy" finds copy first; sorting by position
// restores the spoken order. Repeats are kept here, and normalized() merges neighbouring ones.
std::vector<SmartAction> findActions(std::u16string_view text) {
    std::vector<std::pair<std::int64_t, SmartAction>> said;
    for (const auto& [pattern, action] : grammar().actions)
        pattern->forEachMatch(text, [&, a = action](FixedRegex::Span span) { said.emplace_back(span.first, a); });
    std::stable_sort(said.begin(), said.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SmartAction> actions;
    for (const auto& entry : said) actions.push_back(entry.second);
    return actions;
}

} // namespace

// The order of the tests decides between overlapping wordings: phrases come first so that words
// quoted in them cannot be taken for a target, and findOrdinal() declines "the last paragraph" so
// that a later test can claim it. With no target found, the command keeps the current selection as
// its target.
std::optional<SmartVoiceCommand> parse(std::string_view utterance) {
    std::u16string text = workText(utterance);
    SmartVoiceCommand command;
    bool noTarget = false;

    if (auto phrase = findPhrase(text)) {
        command.target = SmartTargetKind::phrases;
        command.startPhrase = std::move(phrase->start);
        command.endPhrase = std::move(phrase->end);
        command.unit = phrase->unit;
        // What follows reads only what the phrase left.
        text.erase(std::size_t(phrase->span.first), std::size_t(phrase->span.second - phrase->span.first));
    } else if (contains(text, u" select all ") || contains(text, u" select everything ")) {
        command.target = SmartTargetKind::all;
    } else if (auto nth = findOrdinal(text)) {
        command.target = SmartTargetKind::nth;
        command.ordinal = nth->ordinal;
        command.unit = nth->unit;
        command.bullets = nth->bullets;
    } else if (auto span = grammar().atPointer.firstMatch(text)) {
        command.target = SmartTargetKind::atPointer;
        command.unit = contains(slice(text, *span), u"sentence") ? SmartUnit::sentence : SmartUnit::paragraph;
    } else if (grammar().lastSentence.firstMatch(text)) {
        command.target = SmartTargetKind::lastSentence;
    } else if (grammar().lastParagraph.firstMatch(text)) {
        command.target = SmartTargetKind::lastParagraph;
    } else {
        noTarget = true;
    }

    if (auto hint = findAppHint(text); hint && acceptsAppHint(command.target)) command.appHint = std::move(*hint);
    command.actions = findActions(text);
    // A loose "all" or "everything" counts only beside an action and with no other target: "copy
    // everything" selects all and copies, while "everything" alone leaves no action and is
    // rejected by normalized().
    if (noTarget && !command.actions.empty() && grammar().allWord.firstMatch(text)) command.target = SmartTargetKind::all;
    return command.normalized();
}

} // namespace veltrik::SmartVoiceParser
