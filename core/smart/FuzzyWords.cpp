/*
 * Splits text into normalised words and removes from a new text the words that repeat the end of
 * what was already committed. Overlap is first sought from the known segment starts, where a few
 * differing words are tolerated, and then between the end of the committed words and the start of
 * the new ones. Matching uses normalised words, but the text returned is built from the original
 * pieces, so case and punctuation survive.
 */
#include "core/smart/FuzzyWords.hpp"

#include "core/smart/UnicodeText.hpp"

#include <unicode/utf8.h>

#include <span>

namespace veltrik::FuzzyWords {

namespace {

// The pieces of a text between runs of white space, as they stand.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = std::int32_t(text.size());
    std::int32_t pieceStart = -1;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT sets c negative for ill-formed bytes; they count as part of a piece, not as a
        // separator.
        const bool space = c >= 0 && unicode::isWhitespaceOrNewline(char32_t(c));
        if (space && pieceStart >= 0) {
            out.push_back(text.substr(std::size_t(pieceStart), std::size_t(at - pieceStart)));
            pieceStart = -1;
        } else if (!space && pieceStart < 0) {
            pieceStart = at;
        }
    }
    if (pieceStart >= 0) out.push_back(text.substr(std::size_t(pieceStart)));
    return out;
}

using Words = std::span<const std::string_view>;

} // namespace

WordList words(std::string_view text) {
    WordList out;
    for (std::string_view piece : pieces(text))
        if (auto word = unicode::normalizedWord(piece); !word.empty()) out.push_back(std::move(word));
    return out;
}

double ratio(const WordList& a, const WordList& b) {
    if (a.empty() && b.empty()) return 1.0;
    return double(lcs(a, b)) / double(std::max(a.size(), b.size()));
}

std::string dropOverlap(std::string_view text, const WordList& committed, const std::vector<std::int64_t>& segmentStarts) {
    const std::size_t P = committed.size();
    if (P == 0) return std::string(text);

    const auto raw = pieces(text);
    std::vector<std::string> normalized;
    WordList fresh;                // the new words
    std::vector<std::size_t> ends; // for each new word, the index of its raw piece + 1
    for (std::size_t i = 0; i < raw.size(); ++i) {
        normalized.push_back(unicode::normalizedWord(raw[i]));
        if (!normalized.back().empty()) {
            fresh.push_back(normalized.back());
            // Pieces without letters or numbers add no word, so word and piece indices differ:
            // "Hello , world" gives ends {1, 3}.
            ends.push_back(i + 1);
        }
    }
    const std::size_t N = fresh.size();
    if (N == 0) return std::string(text);

    // Both lists in canonical form once; every test below then compares bytes.
    const CanonicalWords committedWords(committed), freshWords(fresh);
    const Words all = committedWords.words(), now = freshWords.words();
    // Drops the first k words and any wordless pieces right after them, then joins the rest with
    // single spaces. For "one - two" and k = 1 the dash goes too, leaving "two".
    auto cutText = [&](std::size_t k) -> std::string {
        if (k < 1) return std::string(text);
        if (k >= N) return {};
        std::size_t i = ends[k - 1];
        while (i < raw.size() && normalized[i].empty()) ++i;
        std::string out;
        for (; i < raw.size(); ++i) {
            if (!out.empty()) out += ' ';
            out += raw[i];
        }
        return out;
    };

    std::vector<std::int64_t> starts(segmentStarts);
    std::sort(starts.begin(), starts.end());
    // Ascending order tries the earliest start, and so the longest tail, first; the first tail
    // that matches decides the result.
    for (std::int64_t s : starts) {
        if (s < 0 || std::size_t(s) >= P) continue;
        const Words tail = all.subspan(std::size_t(s));
        const std::size_t T = tail.size();
        // The new text is shorter than the tail, so if it matches the tail's beginning it holds
        // nothing new.
        if (T > N) {
            if (exact::similar(tail.first(N), now)) return {};
            continue;
        }
        // The repeat may be up to two words shorter or longer than the tail: T = 5 tries 3 to 7
        // words, as far as N allows. The max keeps k0 at 1 or more, so now[k - 1] stays in range.
        const std::size_t k0 = std::max<std::size_t>(T, 3) - 2, kmax = std::min(T + 2, N);
        std::size_t cut = 0;
        for (std::size_t k = k0; k <= kmax && cut == 0; ++k)
            if (exact::similar(tail, now.first(k))) cut = k;
        if (cut == 0) continue;
        // Prefer the longest cut that ends on the tail's last word.
        for (std::size_t k = k0; k <= kmax; ++k)
            if (now[k - 1] == tail.back() && exact::similar(tail, now.first(k))) cut = k;
        return cutText(cut);
    }

    // A single shared word counts only when the committed text is one word long. The bound of at
    // least 1 also stops the unsigned k from wrapping below zero.
    const std::size_t lowest = P == 1 ? 1 : 2;
    for (std::size_t k = std::min(N, P); k >= lowest; --k)
        if (exact::similar(all.last(k), now.first(k))) return cutText(k);
    return std::string(text);
}

} // namespace veltrik::FuzzyWords
