#include "core/smart/TextLocator.hpp"

#include "core/smart/FixedRegex.hpp"
#include "core/smart/UnicodeText.hpp"

#include <algorithm>

namespace veltrik::TextLocator {

namespace {

// How far after the start hit an end phrase is looked for, in words.
constexpr std::int64_t endWindow = 400;
// Score taken off an end hit per word of distance from the start, so the nearer of equals wins.
constexpr double endDistancePenalty = 0.0005;

// Line feed, carriage return and the paragraph separator end a paragraph; a sentence also ends at
// ".", "!" and "?". A surrogate unit is never a break.
bool isBreak(char16_t c, SmartUnit unit) {
    if (c == u'\n' || c == u'\r' || c == u'\u2029') return true;
    return unit == SmartUnit::sentence && (c == u'.' || c == u'!' || c == u'?');
}

bool isClosingMark(char16_t c) {
    return c == u'.' || c == u'!' || c == u'?' || c == u'"' || c == u'\u201D' || c == u')';
}

// The texts of text words, for FuzzyWords.
struct WordTexts {
    std::span<const Word> words;
    struct Iterator {
        const Word* at;
        const std::string& operator*() const { return at->text; }
        Iterator& operator++() {
            ++at;
            return *this;
        }
        bool operator==(const Iterator&) const = default;
    };
    std::size_t size() const { return words.size(); }
    Iterator begin() const { return {words.data()}; }
    Iterator end() const { return {words.data() + words.size()}; }
};

} // namespace

std::vector<Word> words(std::u16string_view text) {
    // Letters, numbers and apostrophes; a combining mark stays with the character it follows, so
    // a decomposed accented letter never splits its word.
    static const FixedRegex pattern(R"((?:[\p{L}\p{N}'’]\p{M}*)+)");
    std::vector<Word> out;
    pattern.forEachMatch(text, [&](FixedRegex::Span span) {
        auto word = unicode::normalizedWord(text.substr(std::size_t(span.first), std::size_t(span.second - span.first)));
        if (!word.empty()) out.push_back({std::move(word), {span.first, span.second - span.first}});
    });
    return out;
}

std::vector<Candidate> matches(const FuzzyWords::WordList& phrase, std::span<const Word> textWords, std::int64_t from) {
    std::vector<Candidate> out;
    const auto n = std::int64_t(phrase.size());
    const auto count = std::int64_t(textWords.size());
    from = std::max<std::int64_t>(from, 0);
    if (n == 0 || from >= count) return out;
    const bool shortPhrase = n <= 2;
    // Both in canonical form once: the many comparisons below are byte comparisons.
    const FuzzyWords::CanonicalWords phraseWords(phrase), texts(WordTexts{textWords});
    const auto wanted = phraseWords.words(), all = texts.words();
    for (std::int64_t i = from; i < count; ++i) {
        if (shortPhrase && all[std::size_t(i)] != wanted[0]) continue;
        for (std::int64_t k = std::max<std::int64_t>(n - 1, 1); k <= n + 1 && i + k <= count; ++k) {
            const auto candidate = all.subspan(std::size_t(i), std::size_t(k));
            const double score = double(FuzzyWords::exact::lcs(wanted, candidate)) / double(std::max(n, k));
            if (score >= (shortPhrase ? 0.99 : 0.7)) out.push_back({i, i + k - 1, score});
        }
    }
    return out;
}

std::optional<Match> locateRange(std::string_view startPhrase, std::string_view endPhrase, SmartUnit unit,
                                 std::u16string_view text) {
    const auto textWords = words(text);
    const auto startWords = FuzzyWords::words(startPhrase);
    const auto endWords = FuzzyWords::words(endPhrase);
    if (startWords.empty()) return std::nullopt;
    const std::span<const Word> all(textWords);

    // Every end hit of the text, found once; each start takes those from its first word on that
    // end inside its window, as a search over the window alone would find them, in the same order.
    const auto allEnds = endWords.empty() ? std::vector<Candidate>{} : matches(endWords, all, 0);
    std::optional<Match> best;
    for (const Candidate& start : matches(startWords, all, 0)) {
        std::int64_t last = start.last;
        double score = start.score;
        if (!endWords.empty()) {
            const std::int64_t window = start.last + endWindow; // words below this index
            const Candidate* chosen = nullptr;
            double chosenScore = 0;
            auto end = std::lower_bound(allEnds.begin(), allEnds.end(), start.first,
                                        [](const Candidate& c, std::int64_t first) { return c.first < first; });
            for (; end != allEnds.end() && end->first < window; ++end) {
                if (end->last >= window) continue;
                const double adjusted = end->score - endDistancePenalty * double(end->first - start.first);
                if (!chosen || adjusted > chosenScore) {
                    chosen = &*end;
                    chosenScore = adjusted;
                }
            }
            if (!chosen) continue;
            last = chosen->last;
            score = (score + chosen->score) / 2;
        }
        const auto [from, to] = expand({all[std::size_t(start.first)].range.location, all[std::size_t(last)].range.end()},
                                       unit, text);
        const std::int64_t length = to - from;
        if (!best || score > best->score || (score == best->score && length < best->length))
            best = Match{from, length, score};
    }
    return best;
}

std::pair<std::int64_t, std::int64_t> expand(std::pair<std::int64_t, std::int64_t> range, SmartUnit unit,
                                             std::u16string_view text) {
    const auto length = std::int64_t(text.size());
    auto at = [&](std::int64_t i) { return text[std::size_t(i)]; };
    auto [start, end] = range;
    if (unit == SmartUnit::range) {
        if (end >= length) return {start, end};
        while (end >= 0 && end < length && isClosingMark(at(end))) ++end;
        return {start, end};
    }
    start = std::clamp<std::int64_t>(start, 0, length);
    std::int64_t newStart = start;
    while (newStart > 0 && !isBreak(at(newStart - 1), unit)) --newStart;
    while (newStart < start && unicode::isHorizontalWhitespace(at(newStart))) ++newStart;
    std::int64_t newEnd = std::clamp<std::int64_t>(std::max(end, start), 0, length);
    while (newEnd < length && !isBreak(at(newEnd), unit)) ++newEnd;
    // A sentence keeps its own closing mark.
    if (unit == SmartUnit::sentence && newEnd < length && at(newEnd) != u'\n') ++newEnd;
    return {newStart, newEnd};
}

std::optional<TextRange> lastUnitRange(SmartUnit unit, std::int64_t cursor, std::u16string_view text) {
    const SmartUnit breaks = unit == SmartUnit::paragraph ? SmartUnit::paragraph : SmartUnit::sentence;
    auto at = [&](std::int64_t i) { return text[std::size_t(i)]; };
    std::int64_t end = std::clamp<std::int64_t>(cursor, 0, std::int64_t(text.size()));
    while (end > 0 && unicode::isWhitespaceOrNewline(at(end - 1))) --end;
    if (end == 0) return std::nullopt;
    std::int64_t start = 0;
    // The unit's own closing mark, just before the end, is never taken as the break.
    for (std::int64_t j = end; j >= 2; --j)
        if (isBreak(at(j - 2), breaks)) {
            start = j - 1;
            break;
        }
    while (start < end && unicode::isWhitespaceOrNewline(at(start))) ++start;
    if (start == end) return std::nullopt;
    return TextRange{start, end - start};
}

} // namespace veltrik::TextLocator
