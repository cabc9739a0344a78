#pragma once

#include "core/smart/UnicodeText.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace veltrik {

// Texts compared as lists of normalised words (lowercase, letters and numbers only, in NFC), so
// that case, punctuation and a few differing words do not prevent a match. Word lists are as
// `words` makes them; words are equal when they are canonically equivalent, so lists made
// elsewhere, in another normal form, compare as the same words. Each list is brought into the
// canonical form once per call, never per comparison.
namespace FuzzyWords {

using WordList = std::vector<std::string>;

// Words in their canonical form (`unicode::canonicalForm`), made once per list, so that words then
// compare byte by byte: views of the words that are in that form already, copies of the others.
class CanonicalWords {
public:
    template <class A> explicit CanonicalWords(const A& words) {
        views_.reserve(std::size(words));
        for (const auto& word : words) {
            const std::string_view view(word);
            if (unicode::isCanonicalForm(view)) {
                views_.push_back(view);
            } else {
                owned_.push_back(unicode::canonicalForm(view));
                views_.push_back(owned_.back());
            }
        }
    }
    CanonicalWords(const CanonicalWords&) = delete;
    CanonicalWords& operator=(const CanonicalWords&) = delete;

    std::span<const std::string_view> words() const { return views_; }

private:
    std::deque<std::string> owned_; // stays in place as it grows
    std::vector<std::string_view> views_;
};

// The comparisons proper, with ==: for word lists in canonical form, and for any other elements.
namespace exact {

template <class A, class B> std::int64_t lcs(const A& a, const B& b) {
    const std::size_t m = std::size(b);
    if (std::size(a) == 0 || m == 0) return 0;
    auto run = [&](std::int64_t* old, std::int64_t* row) {
        std::fill(old, old + m + 1, 0);
        for (const auto& word : a) {
            row[0] = 0;
            for (std::size_t j = 0; j < m; ++j) row[j + 1] = word == b[j] ? old[j] + 1 : std::max(old[j + 1], row[j]);
            std::swap(old, row);
        }
        return old[m];
    };
    // Phrases are short: their rows fit on the stack.
    constexpr std::size_t stackWords = 32;
    if (m < stackWords) {
        std::int64_t old[stackWords], row[stackWords];
        return run(old, row);
    }
    std::vector<std::int64_t> old(m + 1), row(m + 1);
    return run(old.data(), row.data());
}

template <class A, class B> bool similar(const A& a, const B& b) {
    const std::size_t n = std::size(a), m = std::size(b);
    if (n == 0 || m == 0) return n == m;
    if (n < 4 || m < 4) return std::equal(std::begin(a), std::end(a), std::begin(b), std::end(b));
    if (!(a[0] == b[0])) return false;
    return double(lcs(a, b)) / double(std::max(n, m)) >= 0.75;
}

} // namespace exact

template <class A>
inline constexpr bool isTextList = std::is_convertible_v<decltype(*std::begin(std::declval<const A&>())), std::string_view>;

// The normalised words of a text, split at Unicode white space, empty words dropped.
WordList words(std::string_view text);

// Length of the longest common subsequence of two word sequences (any random-access ranges; texts
// compare under canonical equivalence, anything else with ==), in two rows of memory.
template <class A, class B> std::int64_t lcs(const A& a, const B& b) {
    if constexpr (isTextList<A> && isTextList<B>)
        return exact::lcs(CanonicalWords(a).words(), CanonicalWords(b).words());
    else
        return exact::lcs(a, b);
}

// lcs / the larger count; 1.0 for two empty lists.
double ratio(const WordList& a, const WordList& b);

// Whether two word lists say the same thing: short lists (under 4 words) must be equal; longer ones
// share the first word and at least 3/4 of the words in order.
template <class A, class B> bool similar(const A& a, const B& b) {
    if constexpr (isTextList<A> && isTextList<B>)
        return exact::similar(CanonicalWords(a).words(), CanonicalWords(b).words());
    else
        return exact::similar(a, b);
}

// The part of a new text that does not repeat the end of the committed words. The segment starts
// are word indices into the committed words where a committed segment began.
std::string dropOverlap(std::string_view text, const WordList& committed, const std::vector<std::int64_t>& segmentStarts);

} // namespace FuzzyWords

} // namespace veltrik
