/*
 * Compares the text an app selected with the text that was meant, and turns the difference into
 * arrow-key presses. tokens splits both texts into normalised words with character positions, on
 * which the comparisons rest. delta aligns the outer words to get signed moves for the two ends,
 * cutDelta refines these for leading punctuation and cut words, and keyPlan converts such moves to
 * keys. sameText and unheldWords compare word by word with the same similarity test, while
 * unpairedQuotes works on the characters alone.
 */
#include "core/smart/SelectionCheck.hpp"

#include "core/base/Text.hpp"
#include "core/smart/CharFuzzy.hpp"
#include "core/smart/UnicodeText.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

namespace veltrik::SelectionCheck {

namespace {

// Only the first code point is looked at, so a carriage return and line feed taken as one
// character still count as whitespace. Malformed bytes decode to a negative value and do not.
bool isWhitespaceCharacter(std::string_view character) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(character.data());
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT(p, i, std::int32_t(character.size()), c);
    return c >= 0 && unicode::isWhitespaceOrNewline(char32_t(c));
}

// Spaces and tabs, not line breaks.
bool isBlankCharacter(std::string_view character) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(character.data());
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT(p, i, std::int32_t(character.size()), c);
    return c >= 0 && std::size_t(i) == character.size() && unicode::isHorizontalWhitespace(char32_t(c));
}

bool sim(const Token& a, const Token& b) { return CharFuzzy::similar(a.norm, b.norm); }

std::int64_t clampedCount(std::int64_t n, std::int64_t limit) { return std::max<std::int64_t>(0, std::min(n, limit)); }

} // namespace

// An empty current.norm means the scan stands between words. Positions count characters, not
// bytes: "it's ok" gives "it" [0, 2), "s" [3, 4) and "ok" [5, 7).
std::vector<Token> tokens(std::string_view text) {
    std::vector<Token> out;
    Token current;
    std::int64_t i = 0;
    for (std::string_view character : unicode::characters(text)) {
        if (unicode::isLetterOrNumberCharacter(character)) {
            if (current.norm.empty()) current.start = i;
            current.norm += lowercased(character);
        } else if (!current.norm.empty()) {
            current.end = i;
            // Composed only once the word is complete, so that words compare alike however their
            // accents were encoded.
            current.norm = unicode::composed(current.norm);
            out.push_back(std::move(current));
            current = {};
        }
        ++i;
    }
    // A word that runs to the end of the text meets no separator, so it is closed here with the
    // character count as its end.
    if (!current.norm.empty()) {
        current.end = i;
        current.norm = unicode::composed(current.norm);
        out.push_back(std::move(current));
    }
    return out;
}

std::int64_t trailingPunctuation(std::string_view text, std::int64_t offset) {
    const auto characters = unicode::characters(text);
    // An offset equal to the length is normal: the text ends with its last word and nothing
    // follows.
    if (offset < 0 || offset >= std::int64_t(characters.size())) return 0;
    std::int64_t count = 0;
    for (auto it = characters.begin() + offset; it != characters.end(); ++it, ++count)
        if (isWhitespaceCharacter(*it) || unicode::isLetterOrNumberCharacter(*it)) break;
    return count;
}

// Each end is sought in two passes. The first looks for the expected outer word inside the
// selection, where the distance to the selection's edge is what to drop. If that fails, the second
// looks for the selection's outer word inside the expected text, where the distance is what to
// add.
std::optional<Delta> delta(std::string_view selected, std::string_view expected) {
    const auto S = tokens(selected);
    const auto E = tokens(expected);
    if (S.empty() || E.empty()) return std::nullopt;
    const auto T = std::int64_t(unicode::characters(selected).size());
    const std::int64_t P = trailingPunctuation(expected, E.back().end);
    const std::size_t s = S.size(), e = E.size();

    // The following word must match too when both texts have one, so that a repeated word does not
    // align at the wrong place. Selected "brown fox" for "the brown fox" finds no "the", so the
    // second pass matches "brown" at 4 and gives 0 - (4 - 0) = -4.
    std::optional<std::int64_t> start;
    for (std::size_t i = 0; i < s && !start; ++i)
        if (sim(S[i], E[0]) && (e < 2 || i + 1 >= s || sim(S[i + 1], E[1]))) start = S[i].start;
    for (std::size_t j = 0; j < e && !start; ++j)
        if (sim(E[j], S[0])) start = S[0].start - (E[j].start - E[0].start);

    // Mirrors the start, scanning backwards and checking the preceding word. P keeps the expected
    // closing punctuation: "the brown" for "the brown fox." has T = 9 and P = 1, and matching
    // "brown" gives (13 + 1 - 9) - (9 - 9) = 5, the length of " fox.".
    std::optional<std::int64_t> end;
    for (std::size_t k = s; k-- > 0 && !end;)
        if (sim(S[k], E.back()) && (e < 2 || k == 0 || sim(S[k - 1], E[e - 2]))) end = S[k].end + P - T;
    for (std::size_t m = e; m-- > 0 && !end;)
        if (sim(E[m], S.back())) end = (E.back().end + P - E[m].end) - (T - S.back().end);

    if (!start || !end) return std::nullopt;
    return Delta{*start, *end};
}

std::optional<Delta> cutDelta(std::string_view selected, std::string_view expected) {
    auto d = delta(selected, expected);
    if (!d) return d;
    const auto S = tokens(selected);
    const auto E = tokens(expected);
    const auto T = std::int64_t(unicode::characters(selected).size());
    // Moves are counted in characters, while the size and compare calls below work on bytes; the
    // two differ for letters outside ASCII.
    const auto letters = [](const std::string& norm) { return std::int64_t(unicode::characters(norm).size()); };
    // The punctuation before the first word meant (a path's slash, an opening quote) is part of
    // what was asked, not something to drop.
    d->start -= E.front().start;
    // Only a word touching the selection's edge can be cut by it. For "ances" against "dances" the
    // shorter word is a suffix, so the start moves 6 - 5 = 1 further left.
    const auto& first = S.front();
    const auto& meantFirst = E.front();
    if (first.start == 0 && first.norm.size() < meantFirst.norm.size() && sim(first, meantFirst) &&
        meantFirst.norm.compare(meantFirst.norm.size() - first.norm.size(), first.norm.size(), first.norm) == 0)
        d->start -= letters(meantFirst.norm) - letters(first.norm);
    // The same at the other edge, with a prefix: "dance" against "dances" has a delta of 0 at the
    // end, which becomes 1.
    const auto& last = S.back();
    const auto& meantLast = E.back();
    if (last.end == T && last.norm.size() < meantLast.norm.size() && sim(last, meantLast) &&
        meantLast.norm.compare(0, last.norm.size(), last.norm) == 0)
        d->end += letters(meantLast.norm) - letters(last.norm);
    return d;
}

namespace {

// A text as its words and the pieces around them: gaps[i] stands before words[i], the last gap
// after the last word.
struct Pieces {
    std::vector<Token> words;
    std::vector<std::string> gaps;
};

// There is one more gap than there are words, so gaps.front() and gaps.back() exist even for an
// empty text. Gaps may be empty strings.
Pieces piecesOf(std::string_view text) {
    Pieces p{tokens(text), {}};
    const auto chars = unicode::characters(text);
    std::int64_t at = 0;
    const auto piece = [&](std::int64_t from, std::int64_t to) {
        std::string out;
        for (auto i = from; i < to; ++i) out += chars[std::size_t(i)];
        return unicode::composed(out);
    };
    for (const auto& w : p.words) {
        p.gaps.push_back(piece(at, w.start));
        at = w.end;
    }
    p.gaps.push_back(piece(at, std::int64_t(chars.size())));
    return p;
}

// Between two words only line breaks count: recognition drops or misreads the marks there (an
// "=" between two blanks), and a plan joins its words with one space.
std::string breaksOf(std::string_view gap) {
    std::string out;
    for (std::string_view c : unicode::characters(gap))
        if (isWhitespaceCharacter(c) && !isBlankCharacter(c)) out += c;
    return out;
}

// Before the first word and after the last, every character counts but a mark may be read as
// another: blanks and line breaks as they stand, each mark as one.
std::string shapeOf(std::string_view gap) {
    std::string out;
    for (std::string_view c : unicode::characters(gap)) out += isWhitespaceCharacter(c) ? std::string(c) : std::string("*");
    return out;
}

// Whether `part` is only the beginning or only the end of `word`.
bool cutShort(const std::string& part, const std::string& word) {
    // Equal lengths are not a cut, and this check also keeps the subtraction below from wrapping
    // around.
    if (part.size() >= word.size()) return false;
    return word.compare(0, part.size(), part) == 0 || word.compare(word.size() - part.size(), part.size(), part) == 0;
}

} // namespace

bool sameText(std::string_view selected, std::string_view planned) {
    const auto s = piecesOf(selected), p = piecesOf(planned);
    // A selection without words never matches, not even a plan without words. Equal word counts
    // also make the gap counts equal, which the indexing below relies on.
    if (s.words.empty() || s.words.size() != p.words.size()) return false;
    for (std::size_t i = 0; i < s.words.size(); ++i)
        if (!sim(s.words[i], p.words[i]) || cutShort(s.words[i].norm, p.words[i].norm)) return false;
    if (shapeOf(s.gaps.front()) != shapeOf(p.gaps.front()) || shapeOf(s.gaps.back()) != shapeOf(p.gaps.back()))
        return false;
    // Skips the first and last gap, which were compared more strictly above.
    for (std::size_t i = 1; i + 1 < s.gaps.size(); ++i)
        if (breaksOf(s.gaps[i]) != breaksOf(p.gaps[i])) return false;
    return true;
}

std::vector<std::string> unheldWords(std::string_view selected, std::string_view phrase) {
    const auto held = tokens(selected);
    std::vector<std::string> missing;
    // Index of the first selected word not yet used. A match moves it past that word, so a word
    // spoken twice must be held twice; a miss leaves it alone, so later words can still match. For
    // "the fox" against "the brown fox", "brown" is missing and "fox" is still found at 1.
    std::size_t next = 0;
    for (const auto& word : tokens(phrase)) {
        std::size_t k = next;
        while (k < held.size() && (!sim(held[k], word) || cutShort(held[k].norm, word.norm))) ++k;
        if (k == held.size()) {
            missing.push_back(word.norm);
            continue;
        }
        next = k + 1;
    }
    return missing;
}

std::pair<std::int64_t, std::int64_t> unpairedQuotes(std::string_view text) {
    // Double and single quotation marks of every shape pair with any of their kind: recognition
    // reads one shape for another, and a straight quote closes what it opened.
    static constexpr std::string_view kinds[][4] = {{"\"", "\u201c", "\u201d", "\u201e"},
                                                    {"'", "`", "\u2018", "\u2019"},
                                                    {"\u00ab", "\u00bb", "\u00ab", "\u00bb"}};
    // The row is the kind, and -1 means no quote. The last row repeats its two marks to fill four
    // columns.
    const auto kindOf = [](std::string_view c) -> int {
        for (int k = 0; k < 3; ++k)
            for (auto q : kinds[k])
                if (c == q) return k;
        return -1;
    };
    const auto chars = unicode::characters(text);
    const auto n = std::int64_t(chars.size());
    const auto isPunctuation = [](std::string_view c) {
        return !unicode::isLetterOrNumberCharacter(c) && !isWhitespaceCharacter(c);
    };
    const auto has = [&](std::int64_t from, std::int64_t to, int kind) {
        for (auto i = from; i < to; ++i)
            if (kindOf(chars[std::size_t(i)]) == kind) return true;
        return false;
    };
    std::int64_t leadEnd = 0;
    while (leadEnd < n && isPunctuation(chars[std::size_t(leadEnd)])) ++leadEnd;
    std::int64_t trailStart = n;
    while (trailStart > leadEnd && isPunctuation(chars[std::size_t(trailStart - 1)])) --trailStart;
    // The text is empty or punctuation throughout, so there is nothing between the quotes to judge
    // by.
    if (trailStart == leadEnd) return {0, 0};
    std::int64_t dropStart = 0, dropEnd = 0;
    // The partner is sought only after the leading punctuation, so two marks within it do not pair
    // with each other.
    for (std::int64_t i = 0; i < leadEnd && dropStart == 0; ++i)
        if (const int k = kindOf(chars[std::size_t(i)]); k >= 0 && !has(leadEnd, n, k)) dropStart = leadEnd;
    // The search starts after what was dropped, so a removed opening quote cannot serve as
    // partner. For hi." the full stop is kept and the quote at 3 has no partner, so 4 - 3 = 1
    // character goes.
    for (std::int64_t i = trailStart; i < n && dropEnd == 0; ++i)
        if (const int k = kindOf(chars[std::size_t(i)]); k >= 0 && !has(dropStart, i, k)) dropEnd = n - i;
    return {dropStart, dropEnd};
}

std::vector<Key> keyPlan(std::int64_t start, std::int64_t end, std::int64_t count, std::int64_t limit) {
    std::vector<Key> keys;
    // A quarter of the maximum, because the length computed below combines three such values and
    // must not overflow.
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max() / 4;
    // Deltas come from texts, far inside these bounds; clamping keeps the arithmetic defined.
    start = std::clamp(start, -big, big);
    end = std::clamp(end, -big, big);
    count = std::clamp<std::int64_t>(count, 0, big);
    limit = std::max<std::int64_t>(limit, 0);
    if (start != 0) {
        // The length of the corrected selection. A count of 9 with start -4 and end 0 wants 13,
        // giving 4 left presses and then 13 with shift, if the limit allows. Below one character
        // there is nothing to select, so the plan is empty.
        const std::int64_t wanted = count - start + end;
        if (wanted < 1) return keys;
        keys.insert(keys.end(), std::size_t(clampedCount(start > 0 ? start : -start, limit)),
                    start > 0 ? Key::right : Key::left);
        keys.insert(keys.end(), std::size_t(clampedCount(wanted, limit)), Key::shiftRight);
    } else if (end != 0) {
        // With the start in place, extending or shrinking by the end's offset is enough, and the
        // selection need not be made again. Both offsets zero give an empty plan.
        keys.insert(keys.end(), std::size_t(clampedCount(end > 0 ? end : -end, limit)),
                    end > 0 ? Key::shiftRight : Key::shiftLeft);
    }
    return keys;
}

} // namespace veltrik::SelectionCheck
