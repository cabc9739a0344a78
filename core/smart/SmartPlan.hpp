#pragma once

#include "core/base/Geometry.hpp"
#include "core/smart/SmartVoice.hpp"

#include <cstdint>
#include <optional>
#include <string>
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

    bool operator==(const SmartPlan& other) const;
};

} // namespace veltrik
