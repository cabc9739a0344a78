#pragma once

#include "core/base/Geometry.hpp"
#include "core/smart/SmartVoice.hpp"
#include "core/smart/TextRange.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrik {

// Locates a spoken phrase in recognised screen words and gives the two points of a drag that
// selects it.
namespace OCRLocator {

struct Result {
    Point start;
    Point end;
    std::string text; // the matched text; a line feed where it spans lines
    bool operator==(const Result&) const = default;
};

// Recognised lines joined into one text: words of a line separated by one space, every line ended
// by a line feed; `ranges` holds each word's place in it, through all lines in order.
struct JoinedText {
    std::u16string text;
    std::vector<TextRange> ranges;
};
JoinedText joined(const std::vector<std::vector<OCRWord>>& lines);

// The indices of the first word that ends after the range begins and of the last word that begins
// before it ends; nothing when either is missing or they cross.
std::optional<std::pair<std::int64_t, std::int64_t>> wordsAt(const std::vector<TextRange>& ranges, TextRange range);

// `paragraph` is located as `range`: screen text has no reliable paragraph breaks.
std::optional<Result> locate(std::string_view startPhrase, std::string_view endPhrase, SmartUnit unit,
                             const std::vector<std::vector<OCRWord>>& lines);

} // namespace OCRLocator

} // namespace veltrik
