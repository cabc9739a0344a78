#pragma once

#include "core/smart/FuzzyWords.hpp"
#include "core/smart/SmartVoice.hpp"
#include "core/smart/TextRange.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrik {

// Finds spoken phrases in a text, fuzzily at the word level, and turns a hit into a UTF-16 range of
// the text, widened to a sentence or paragraph when asked.
namespace TextLocator {

// One word of the text: normalised, and where it stands (apostrophes included).
struct Word {
    std::string text;
    TextRange range;
    bool operator==(const Word&) const = default;
};

// A located passage with its score, 0 to 1 (1 is an exact word match).
struct Match {
    std::int64_t location = 0;
    std::int64_t length = 0;
    double score = 0;
    bool operator==(const Match&) const = default;
};

// A run of text words (indices, both inclusive) that matches a phrase.
struct Candidate {
    std::int64_t first = 0;
    std::int64_t last = 0;
    double score = 0;
    bool operator==(const Candidate&) const = default;
};

std::vector<Word> words(std::u16string_view text);

// The runs from word `from` on that match the phrase, in order of first index, then of length.
std::vector<Candidate> matches(const FuzzyWords::WordList& phrase, std::span<const Word> textWords, std::int64_t from);

// The passage from the start phrase to the end phrase (empty: the start phrase alone), widened by
// the unit.
std::optional<Match> locateRange(std::string_view startPhrase, std::string_view endPhrase, SmartUnit unit,
                                 std::u16string_view text);

// The range [start, end) widened by the unit: closing marks for `range`, else the whole sentence or
// paragraph.
std::pair<std::int64_t, std::int64_t> expand(std::pair<std::int64_t, std::int64_t> range, SmartUnit unit,
                                             std::u16string_view text);

// The last sentence (or paragraph) that ends before the cursor.
std::optional<TextRange> lastUnitRange(SmartUnit unit, std::int64_t cursor, std::u16string_view text);

} // namespace TextLocator

} // namespace veltrik
