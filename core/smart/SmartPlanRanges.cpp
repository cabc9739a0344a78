/*
 * Turns spoken references into ranges of a text: the unit around a location, the n-th item, or the
 * passage that phrases name. Items come from two scanners, sentences() and lines(), which return a
 * location and a length in UTF-16 units. Phrases go through locateWithCorrection(), which retries
 * with words corrected by correctPhrase() when the first search finds nothing. ocrWordRange()
 * applies that same search to recognised lines joined into one text and maps the hit back to word
 * indices.
 */
#include "core/smart/SmartPlan.hpp"

#include "core/smart/CharFuzzy.hpp"
#include "core/smart/FixedRegex.hpp"
#include "core/smart/FuzzyWords.hpp"
#include "core/smart/OCRLocator.hpp"
#include "core/smart/TextLocator.hpp"
#include "core/smart/UnicodeText.hpp"

#include <algorithm>
#include <unordered_set>

namespace veltrik {

namespace {

std::u16string_view trimmedHorizontally(std::u16string_view s) {
    while (!s.empty() && unicode::isHorizontalWhitespace(s.front())) s.remove_prefix(1);
    while (!s.empty() && unicode::isHorizontalWhitespace(s.back())) s.remove_suffix(1);
    return s;
}

// A sentence runs through its first ".", "!" or "?", or stops before a line feed. "Hi. Go on"
// gives {0, 3} and {4, 5}. The scan moves on each round because leading whitespace, line feeds
// included, is skipped first and a closing mark is consumed.
std::vector<TextRange> sentences(std::u16string_view text) {
    std::vector<TextRange> items;
    const auto length = std::int64_t(text.size());
    auto at = [&](std::int64_t i) { return text[std::size_t(i)]; };
    for (std::int64_t p = 0;;) {
        while (p < length && unicode::isWhitespaceOrNewline(at(p))) ++p;
        if (p >= length) break;
        std::int64_t q = p;
        while (q < length && at(q) != u'.' && at(q) != u'!' && at(q) != u'?' && at(q) != u'\n') ++q;
        if (q < length && at(q) != u'\n') ++q;
        items.push_back({p, q - p});
        p = q;
    }
    return items;
}

// Returns the non-blank lines without their surrounding whitespace, or just the list items without
// their markers. isListItem() decides what counts; the pattern here measures how much to cut. For
// "  1) Buy milk" it covers 5 units, so the item starts at 5 with length 8. A marker with nothing
// after it yields no item.
std::vector<TextRange> lines(std::u16string_view text, bool bullets) {
    static const FixedRegex marker(R"(^\s*([•◦▪▫‣⁃\-*–·]|(\d{1,3}|[a-zA-Z])[.)])\s*)");
    std::vector<TextRange> items;
    std::int64_t offset = 0;
    for (std::size_t from = 0; from <= text.size();) {
        // The last line has no feed, so npos is lowered to the text's size; `from` then passes the
        // size and ends the loop.
        const std::size_t feed = std::min(text.find(u'\n', from), text.size());
        const std::u16string_view whole = text.substr(from, feed - from);
        // A carriage return before the line feed belongs to the break, not to the line.
        std::u16string_view line = whole;
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        const auto L = std::int64_t(line.size());
        if (!trimmedHorizontally(line).empty() && (!bullets || SmartPlan::isListItem(line))) {
            std::int64_t start = offset;
            if (const auto m = bullets ? marker.firstMatch(line) : std::nullopt)
                start += m->second;
            else
                while (start < offset + L && unicode::isHorizontalWhitespace(text[std::size_t(start)])) ++start;
            std::int64_t end = offset + L;
            while (end > start && unicode::isHorizontalWhitespace(text[std::size_t(end - 1)])) --end;
            if (start < end) items.push_back({start, end - start});
        }
        // Counts the untrimmed line, carriage return included, plus its feed. Using the shortened
        // `line` here would shift the ranges that follow by one for each carriage return.
        offset += std::int64_t(whole.size()) + 1;
        from = feed + 1;
    }
    return items;
}

} // namespace

// A cursor behind the last character is clamped onto it: location 12 in a text of 12 units expands
// from {11, 12}. Trailing whitespace and line breaks are cut, and a unit made up of nothing else
// gives no range.
std::optional<TextRange> SmartPlan::unitRange(std::int64_t location, SmartUnit unit, std::u16string_view text) {
    if (text.empty()) return std::nullopt;
    const std::int64_t p = std::clamp<std::int64_t>(location, 0, std::int64_t(text.size()) - 1);
    if (unit == SmartUnit::range) unit = SmartUnit::paragraph;
    auto [s, e] = TextLocator::expand({p, p + 1}, unit, text);
    if (s >= e) return std::nullopt;
    while (e > s && unicode::isWhitespaceOrNewline(text[std::size_t(e - 1)])) --e;
    if (e == s) return std::nullopt;
    return TextRange{s, e - s};
}

// A bullet mark counts even without a space after it, but a number or letter needs one, so "1.
// Milk" is an item and "1.5 litres" is not. The marks are single UTF-16 units, which is why
// comparing the front unit is enough.
bool SmartPlan::isListItem(std::u16string_view line) {
    static constexpr std::u16string_view bulletMarks = u"•◦▪▫‣⁃-*–·";
    static const FixedRegex numbered(R"(^(\d{1,3}|[a-zA-Z])[.)]\s)");
    const std::u16string_view t = trimmedHorizontally(line);
    if (t.empty()) return false;
    if (bulletMarks.find(t.front()) != std::u16string_view::npos) return true;
    return numbered.firstMatch(t).has_value();
}

// Lines are counted for paragraphs and list items, sentences otherwise. With four items, 1 maps to
// index 0, -1 to 3 and -2 to 2; 0, 5 and -5 find nothing.
std::optional<TextRange> SmartPlan::nthItemRange(SmartUnit unit, std::int64_t ordinal, bool bullets,
                                                 std::u16string_view text) {
    const auto items = !bullets && unit != SmartUnit::paragraph ? sentences(text) : lines(text, bullets);
    const auto n = std::int64_t(items.size());
    std::int64_t index = -1;
    if (ordinal > 0) index = ordinal - 1;
    if (ordinal < 0 && ordinal >= -n) index = n + ordinal;
    if (index < 0 || index >= n) return std::nullopt;
    return items[std::size_t(index)];
}

// A word the vocabulary already holds is kept unchanged, and so is one whose best similarity is
// below 0.7 or that meets an empty vocabulary. The result therefore has as many words as the
// normalised phrase.
std::string SmartPlan::correctPhrase(std::string_view phrase, const std::vector<std::string>& vocabulary) {
    std::string out;
    for (const std::string& word : FuzzyWords::words(phrase)) {
        std::string_view chosen = word;
        const bool known = std::any_of(vocabulary.begin(), vocabulary.end(),
                                       [&](const std::string& v) { return unicode::canonicallyEqual(v, word); });
        if (!vocabulary.empty() && !known) {
            std::size_t best = 0;
            double bestSimilarity = CharFuzzy::similarity(vocabulary[0], word);
            for (std::size_t i = 1; i < vocabulary.size(); ++i)
                if (const double s = CharFuzzy::similarity(vocabulary[i], word); s > bestSimilarity) {
                    best = i;
                    bestSimilarity = s;
                }
            if (bestSimilarity >= 0.7) chosen = vocabulary[best];
        }
        if (!out.empty()) out += ' ';
        out += chosen;
    }
    return out;
}

std::optional<TextLocator::Match> SmartPlan::locateWithCorrection(std::string_view startPhrase,
                                                                  std::string_view endPhrase, SmartUnit unit,
                                                                  std::u16string_view text) {
    if (auto match = TextLocator::locateRange(startPhrase, endPhrase, unit, text)) return match;
    // The text's distinct words in order of first appearance, so equally close corrections always
    // resolve the same way.
    std::vector<std::string> vocabulary;
    std::unordered_set<std::string> seen;
    // The set takes its copy of the word before the text is moved into the list, so the two steps
    // must keep this order.
    for (auto& word : TextLocator::words(text))
        if (seen.insert(word.text).second) vocabulary.push_back(std::move(word.text));
    auto match = TextLocator::locateRange(correctPhrase(startPhrase, vocabulary), correctPhrase(endPhrase, vocabulary),
                                          unit, text);
    // A passage found only through corrected words ranks below one heard right.
    if (match) match->score *= 0.95;
    return match;
}

// A paragraph request is searched as a plain range, so a match in recognised text is not widened
// to a paragraph; sentences still are. The match refers to the joined text, and `joined.ranges` is
// needed to translate it into word positions.
std::optional<std::pair<std::int64_t, std::int64_t>> SmartPlan::ocrWordRange(std::string_view startPhrase,
                                                                            std::string_view endPhrase,
                                                                            SmartUnit unit,
                                                                            const std::vector<Line>& lines) {
    const auto joined = OCRLocator::joined(lines);
    if (unit == SmartUnit::paragraph) unit = SmartUnit::range;
    const auto match = locateWithCorrection(startPhrase, endPhrase, unit, joined.text);
    if (!match) return std::nullopt;
    return OCRLocator::wordsAt(joined.ranges, {match->location, match->length});
}

} // namespace veltrik
