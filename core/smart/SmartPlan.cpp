/*
 * Works on a plan's chosen word range and on the recognised words of a screen image. The range is
 * two inclusive indices into `words`: the getters for text and rectangles check it with
 * validRange(), while adjust() moves one index and clamps it. Separately, textBlocks() groups
 * recognised lines by position, and textBlock() picks the group nearest a point by
 * blockDistance(). The OCRWord methods turn a word's boxes into the points where a drag begins and
 * ends.
 */
#include "core/smart/SmartPlan.hpp"

#include "core/smart/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrik {

namespace {

// Both bounds are inclusive, so `end` must stay below the word count. The casts to std::size_t in
// the loops below rely on this check: a negative index would wrap to a huge one.
bool validRange(const SmartPlan& plan) {
    return plan.found() && plan.start >= 0 && plan.start <= plan.end &&
           plan.end < std::int64_t(plan.words.size());
}

// Signed overflow is undefined, and adjust() takes any 64-bit count. A sum overflows only when
// both operands have the same sign, so the sign of b tells which limit was passed.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Subtracting a negative b moves the result up, so the limits are swapped compared with
// saturatingAdd().
std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

} // namespace

bool SmartPlanWord::operator==(const SmartPlanWord& o) const {
    return unicode::canonicallyEqual(text, o.text) && rect == o.rect;
}

bool SmartPlan::operator==(const SmartPlan& o) const {
    return id == o.id && method == o.method && unicode::canonicallyEqual(appName, o.appName) &&
           unicode::canonicallyEqual(detail, o.detail) && words == o.words && start == o.start && end == o.end;
}

std::string SmartPlan::selectedText() const {
    if (!validRange(*this)) return {};
    std::string text;
    for (auto i = start; i <= end; ++i) {
        if (i > start) text += ' ';
        text += words[std::size_t(i)].text;
    }
    return text;
}

std::vector<Rect> SmartPlan::selectedRects() const {
    std::vector<Rect> rects;
    if (!validRange(*this)) return rects;
    for (auto i = start; i <= end; ++i) {
        const Rect& r = words[std::size_t(i)].rect;
        // Words without a known position are skipped, so the result can be shorter than the range
        // and its indices need not match the words'.
        if (r.size.width > 0 && r.size.height > 0) rects.push_back(r);
    }
    return rects;
}

// The clamp against the other end comes last, so at least one word stays chosen. With ten words
// and the range 3 to 5, adding 10 at the end gives min(15, 9) = 9, and removing 4 there gives
// max(3, 1) = 3.
void SmartPlan::adjust(bool atEnd, std::int64_t count) {
    if (method == SmartSelectResult::Method::none || words.empty()) return;
    const auto last = std::int64_t(words.size()) - 1;
    if (atEnd)
        end = std::max(start, std::min(saturatingAdd(end, count), last));
    else
        start = std::min(end, std::max(saturatingSub(start, count), std::int64_t(0)));
}

SmartPlan::Adjustable SmartPlan::adjustable() const {
    return {start > 0, start < end, end < std::int64_t(words.size()) - 1, start < end};
}

// Aims a quarter into the first character at mid-height. Without a glyph box the word's width is
// shared evenly: a word at x 40, 100 wide with 5 characters, gives 20 each and so x 45; endPoint()
// mirrors this to 135. Empty text counts as one character to avoid dividing by zero.
Point OCRWord::startPoint() const {
    if (firstGlyph && firstGlyph->size.width > 0) {
        const Rect& g = *firstGlyph;
        return {g.origin.x + 0.25 * g.size.width, g.origin.y + 0.5 * g.size.height};
    }
    const double n = double(std::max<std::size_t>(unicode::graphemeCount(text), 1));
    return {rect.origin.x + rect.size.width / n * 0.25, rect.origin.y + 0.5 * rect.size.height};
}

Point OCRWord::endPoint() const {
    if (lastGlyph && lastGlyph->size.width > 0) {
        const Rect& g = *lastGlyph;
        return {g.origin.x + 0.75 * g.size.width, g.origin.y + 0.5 * g.size.height};
    }
    const double n = double(std::max<std::size_t>(unicode::graphemeCount(text), 1));
    return {rect.origin.x + rect.size.width - rect.size.width / n * 0.25, rect.origin.y + 0.5 * rect.size.height};
}

// A glyph may stick out of its word by 2 pixels on either side and be up to three average
// characters wide, plus 1: in a word 100 wide with 5 characters that is 61. Its vertical position
// is not checked.
std::optional<Rect> OCRWord::acceptGlyph(const std::optional<Rect>& glyph, std::int64_t characters,
                                         const Rect& wordRect) {
    const double n = double(std::max<std::int64_t>(characters, 1));
    if (!glyph || !(glyph->size.width > 0) || !(glyph->size.height > 0)) return std::nullopt;
    if (glyph->origin.x < wordRect.origin.x - 2 ||
        glyph->origin.x + glyph->size.width > wordRect.origin.x + wordRect.size.width + 2)
        return std::nullopt;
    if (glyph->size.width > wordRect.size.width / n * 3 + 1) return std::nullopt;
    return glyph;
}

std::vector<SmartPlan::Block> SmartPlan::textBlocks(const std::vector<Line>& lines) {
    std::vector<Block> blocks;
    bool havePrevious = false;
    double prevX = 0, prevTop = 0, prevHeight = 0;
    for (const Line& line : lines) {
        if (line.empty()) continue;
        const Rect& first = line.front().rect;
        const Rect& last = line.back().rect;
        const double x = first.origin.x;
        const double top = std::min(first.origin.y, last.origin.y);
        const double height = std::max(first.size.height, last.size.height);
        bool joins = false;
        if (havePrevious) {
            const double h = std::max(prevHeight, height);
            const double gap = top - (prevTop + prevHeight);
            joins = gap < 0.9 * h && prevTop <= top && std::abs(x - prevX) < 3 * h;
        }
        if (joins)
            blocks.back().push_back(line);
        else
            blocks.push_back({line});
        havePrevious = true;
        prevX = x;
        prevTop = top;
        prevHeight = height;
    }
    return blocks;
}

double SmartPlan::blockDistance(const Block& block, Point point) {
    double best = std::numeric_limits<double>::infinity();
    for (const Line& line : block)
        for (const OCRWord& word : line) {
            const Rect& r = word.rect;
            const double dx = std::max({0.0, r.origin.x - point.x, point.x - (r.origin.x + r.size.width)});
            const double dy = std::max({0.0, r.origin.y - point.y, point.y - (r.origin.y + r.size.height)});
            best = std::min(best, dx * dx + dy * dy);
        }
    return best;
}

std::optional<std::vector<OCRWord>> SmartPlan::textBlock(Point point, const std::vector<Line>& lines) {
    const auto blocks = textBlocks(lines);
    if (blocks.empty()) return std::nullopt;
    std::size_t bestIndex = 0;
    double best = blockDistance(blocks[0], point);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const double d = blockDistance(blocks[i], point);
        // The strict comparison keeps the earlier block when two are equally near.
        if (d < best) {
            best = d;
            bestIndex = i;
        }
    }
    // Distances are squared, so 6400 stands for 80 pixels; exactly 80 is already too far.
    if (!(best < 6400)) return std::nullopt;
    std::vector<OCRWord> words;
    for (const Line& line : blocks[bestIndex]) words.insert(words.end(), line.begin(), line.end());
    return words;
}

} // namespace veltrik
