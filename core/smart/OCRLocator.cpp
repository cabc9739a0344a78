/*
 * Finds a spoken phrase among recognised words by flattening them into one UTF-16 string,
 * searching that, and mapping the hit back to words. locate drives it: joined supplies the string
 * and one range per word, TextLocator gives the matching range, and wordsAt turns that into the
 * first and last word touched. Offsets stay in UTF-16 units; only the matched text is converted to
 * UTF-8.
 */
#include "core/smart/OCRLocator.hpp"

#include "core/smart/TextLocator.hpp"
#include "core/smart/UnicodeText.hpp"

namespace veltrik::OCRLocator {

JoinedText joined(const std::vector<std::vector<OCRWord>>& lines) {
    JoinedText out;
    for (const auto& line : lines) {
        bool first = true;
        for (const OCRWord& word : line) {
            if (!first) out.text += u' ';
            first = false;
            const std::u16string text = unicode::toUtf16(word.text);
            // The start is the text's length before the word is appended, so this must precede the
            // append: "ab" and "cd" on one line give {0, 2} and {3, 2}.
            out.ranges.push_back({std::int64_t(out.text.size()), std::int64_t(text.size())});
            out.text += text;
        }
        out.text += u'\n';
    }
    return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> wordsAt(const std::vector<TextRange>& ranges, TextRange range) {
    std::int64_t first = -1, last = -1;
    for (std::size_t i = 0; i < ranges.size() && first < 0; ++i)
        if (ranges[i].end() > range.location) first = std::int64_t(i);
    for (std::size_t i = ranges.size(); i-- > 0 && last < 0;)
        if (ranges[i].location < range.end()) last = std::int64_t(i);
    // A range lying wholly in a separator crosses: {2, 1} over the ranges {0, 2} and {3, 2} gives
    // first 1 and last 0.
    if (first < 0 || last < 0 || last < first) return std::nullopt;
    return std::pair{first, last};
}

std::optional<Result> locate(std::string_view startPhrase, std::string_view endPhrase, SmartUnit unit,
                             const std::vector<std::vector<OCRWord>>& lines) {
    const JoinedText joinedText = joined(lines);
    const auto match = TextLocator::locateRange(startPhrase, endPhrase,
                                                unit == SmartUnit::paragraph ? SmartUnit::range : unit, joinedText.text);
    if (!match) return std::nullopt;
    const TextRange range{match->location, match->length};
    const auto indices = wordsAt(joinedText.ranges, range);
    if (!indices) return std::nullopt;
    std::vector<const OCRWord*> all;
    // Same order as in joined, so the indices from wordsAt fit this list.
    for (const auto& line : lines)
        for (const OCRWord& word : line) all.push_back(&word);
    return Result{all[std::size_t(indices->first)]->startPoint(), all[std::size_t(indices->second)]->endPoint(),
                  unicode::toUtf8(std::u16string_view(joinedText.text).substr(std::size_t(range.location),
                                                                              std::size_t(range.length)))};
}

} // namespace veltrik::OCRLocator
