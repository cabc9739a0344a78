#pragma once

#include "core/base/Geometry.hpp"
#include "core/smart/SmartVoice.hpp"
#include "core/smart/TextLocator.hpp"
#include "core/smart/TextRange.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrik {

// One word of a plan; the zero rectangle means no position is known.
struct SmartPlanWord {
    std::string text;
    Rect rect; // video pixels

    bool operator==(const SmartPlanWord& other) const;
};

// The preview of a smart selection: the target words with some context, and the chosen range.
struct SmartPlan {
    struct Adjustable {
        bool moreAtStart = false;
        bool fewerAtStart = false;
        bool moreAtEnd = false;
        bool fewerAtEnd = false;
        bool operator==(const Adjustable&) const = default;
    };

    std::uint32_t id = 0;
    SmartSelectResult::Method method = SmartSelectResult::Method::none;
    std::string appName;
    std::string detail;
    std::vector<SmartPlanWord> words;
    std::int64_t start = 0; // first chosen word, inclusive
    std::int64_t end = 0;   // last chosen word, inclusive

    bool found() const { return method != SmartSelectResult::Method::none && !words.empty(); }
    // The chosen words joined by single spaces; empty for an unusable plan or an invalid range.
    std::string selectedText() const;
    // The chosen words' rectangles that have a positive width and height.
    std::vector<Rect> selectedRects() const;
    // Moves one end by whole words (positive adds, negative removes); neither end passes the other.
    void adjust(bool atEnd, std::int64_t count);
    Adjustable adjustable() const;

    using Line = std::vector<OCRWord>;
    using Block = std::vector<Line>;
    // Consecutive recognised lines grouped into text blocks.
    static std::vector<Block> textBlocks(const std::vector<Line>& lines);
    // Squared distance from the point to the block's nearest word; +inf for a block without words.
    static double blockDistance(const Block& block, Point point);
    // The words of the block nearest the point, when one lies within 80 pixels.
    static std::optional<std::vector<OCRWord>> textBlock(Point point, const std::vector<Line>& lines);

    // Text ranges of a command, in UTF-16 units of the text.

    // The sentence or paragraph (`range` counts as paragraph) that holds the location.
    static std::optional<TextRange> unitRange(std::int64_t location, SmartUnit unit, std::u16string_view text);
    // Whether a line starts with a bullet, or a list number or letter followed by "." or ")".
    static bool isListItem(std::u16string_view line);
    // The n-th sentence, paragraph (line) or list item; 1 is the first, -1 the last.
    static std::optional<TextRange> nthItemRange(SmartUnit unit, std::int64_t ordinal, bool bullets,
                                                 std::u16string_view text);
    // The phrase's normalised words, each replaced by the closest vocabulary word when that is
    // close enough; of equally close words the first offered wins.
    static std::string correctPhrase(std::string_view phrase, const std::vector<std::string>& vocabulary);
    // The passage the phrases name in the text; when not found as heard, found again with the
    // phrases' words corrected against the text's own, its score then lowered by 5 %.
    static std::optional<TextLocator::Match> locateWithCorrection(std::string_view startPhrase,
                                                                  std::string_view endPhrase, SmartUnit unit,
                                                                  std::u16string_view text);
    // The indices of the first and the last word, counted through all lines, of the text the
    // phrases name; misheard words are corrected against the recognised ones on a second try.
    static std::optional<std::pair<std::int64_t, std::int64_t>> ocrWordRange(std::string_view startPhrase,
                                                                            std::string_view endPhrase,
                                                                            SmartUnit unit,
                                                                            const std::vector<Line>& lines);

    bool operator==(const SmartPlan& other) const;
};

} // namespace veltrik
