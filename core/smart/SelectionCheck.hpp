#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrik {

// Whether an app selected what a plan meant and, if not, how far each end is off. Offsets and counts
// are in user-perceived characters, the unit of one arrow-key press.
namespace SelectionCheck {

// One word of a text: lowercase letters and numbers, and its [start, end) in characters.
struct Token {
    std::string norm;
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const Token&) const = default;
};

// Signed moves of the two ends of a selection; positive moves right.
struct Delta {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool isZero() const { return start == 0 && end == 0; }
    bool operator==(const Delta&) const = default;
};

// One arrow-key press, without or with shift.
enum class Key { left, right, shiftLeft, shiftRight };

// Words split at every character that is neither a letter nor a number (so "it's" gives "it", "s").
std::vector<Token> tokens(std::string_view text);
// How many characters from the offset on come before the first whitespace, letter or number.
std::int64_t trailingPunctuation(std::string_view text, std::int64_t offset);
// The corrections that turn the selected text into the expected one; nothing when the two cannot be
// aligned.
std::optional<Delta> delta(std::string_view selected, std::string_view expected);
// The same, counting the letters a selection cuts off its first or last word as still to select:
// the alignment takes a word for the one meant when it is similar, so a selection that stops one
// letter into "dances" ("dance") would otherwise check as exact. A word counts as cut when the
// selection starts or ends inside it: the selected part is a proper suffix (at the start) or
// prefix (at the end) of the word meant.
std::optional<Delta> cutDelta(std::string_view selected, std::string_view expected);
// Whether a selection holds the planned text and nothing else: the same words in the same order
// (each similar, as the alignment takes them, none cut short), the same line breaks between them,
// and as many marks, blanks and line breaks before the first and after the last. Between two words
// blanks and marks may differ: a plan read from the screen joins its words with one space where
// the text has several, none inside a path, or a mark recognition dropped.
bool sameText(std::string_view selected, std::string_view planned);
// The words of a spoken phrase that a selection lacks, in the phrase's order: a word counts as held
// by a word of the selection (taken in order) that is similar to it without being only its
// beginning or its end ("quiet" for "quietly" is a word cut short).
std::vector<std::string> unheldWords(std::string_view selected, std::string_view phrase);
// How many characters to leave off the start and the end of a text so that no quotation mark in
// the punctuation at either end is left without its partner in the rest of it: a quoted phrase is
// selected with both its quotes or with neither. The whole leading punctuation goes with an
// unpaired opening quote, the trailing punctuation from an unpaired closing quote on. Quotes of
// one kind (double, single) pair whatever their shape.
std::pair<std::int64_t, std::int64_t> unpairedQuotes(std::string_view text);
// The presses that carry out a delta on a selection of `count` characters, each run at most `limit`
// long.
std::vector<Key> keyPlan(std::int64_t start, std::int64_t end, std::int64_t count, std::int64_t limit);

} // namespace SelectionCheck

} // namespace veltrik
