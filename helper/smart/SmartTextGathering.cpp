// Text, elements and word positions gathered from other apps' accessibility trees.
#include "helper/smart/SmartPlanner.hpp"

#include "core/smart/FixedRegex.hpp"
#include "core/smart/UnicodeText.hpp"
#include "helper/control/ElementHelpers.hpp"
#include "helper/smart/SmartServices.hpp"
#include "platform/atspi/AccessibilityStringValue.hpp"
#include "platform/atspi/TextInputRoles.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace veltrik {

using namespace unicode;

namespace {

using namespace std::chrono_literals;

// Reads other apps' text through the accessibility service. collectText walks a tree breadth-first
// and joins what it reads, findTextElement picks one element with text, trying the hinted app
// before the frontmost one, and planWords cuts a range of such text into words with their places
// in the video picture. The caps below bound the two tree walks, so a huge tree gives a partial
// result. All but mouseLocation dereference services.accessibility, which must therefore be set.
constexpr auto collectBudget = 1200ms;
constexpr int collectElements = 5000;
// Elements at this depth still have their children queued, so with the root at 0 the deepest level
// read is 40.
constexpr int collectDeepestReadDepth = 39;
constexpr std::size_t collectChildren = 400;
constexpr int findElements = 3000;
constexpr std::size_t findChildren = 300;
// In UTF-16 units on each side of the range; a word that crosses the window's edge is cut there.
constexpr std::int64_t wordWindow = 400;
constexpr std::int64_t contextWords = 6;

bool isReadableRole(const std::string& role) {
    return textInputRoles().count(role) != 0 || role == "AXStaticText" || role == "AXHeading";
}


} // namespace

// Goes level by level, so when a budget runs out the text kept is that nearest the root. The limit
// counts graphemes, not bytes.
std::string SmartPlanner::collectText(const SmartServices& services, const Element& root, std::int64_t limit) {
    auto& ax = *services.accessibility;
    const auto deadline = services.now() + collectBudget;
    struct Entry {
        Element element;
        int depth = 0;
    };
    std::vector<Entry> queue{{root, 0}};
    std::vector<std::string> pieces;
    std::int64_t total = 0;
    int processed = 0;
    for (std::size_t index = 0; index < queue.size(); ++index) {
        if (services.now() >= deadline) break;
        // A copy, since the push_back below may reallocate the queue and leave a reference
        // dangling.
        const Entry entry = queue[index];
        const auto role = ax.role(entry.element).value_or("");
        bool descend = true;
        if (isReadableRole(role)) {
            auto value = accessibilityStringValue(ax, entry.element);
            // An empty value still counts as one: the title is not tried then, and a text input is
            // not descended into.
            const bool fromValue = value.has_value();
            std::string piece = fromValue ? *value : ax.title(entry.element).value_or("");
            if (!piece.empty()) {
                // The extra 1 stands for the line break between pieces: "ab" and "cd" count as 6,
                // though the joined text has 5 characters.
                total += std::int64_t(graphemeCount(piece)) + 1;
                pieces.push_back(std::move(piece));
            }
            // A text input's own value says all its children would; labels and headings may hold more.
            if (fromValue && textInputRoles().count(role) != 0) descend = false;
        }
        if (descend && entry.depth <= collectDeepestReadDepth) {
            auto children = ax.children(entry.element);
            if (children.size() > collectChildren) children.resize(collectChildren);
            for (auto& child : children) queue.push_back({std::move(child), entry.depth + 1});
        }
        // Tested after the element is read, so the piece that crosses the limit is kept whole here
        // and cut after joining.
        if (++processed >= collectElements || total >= limit) break;
    }
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += '\n';
        joined += pieces[i];
    }
    // The test comes before the cast, which would turn a negative limit into a huge size.
    return limit <= 0 ? std::string() : std::string(firstCharacters(joined, std::size_t(limit)));
}

// With a hint, only the first matching app is tried: its focused element if that has a string
// value, even an empty one, else the longest text input in its focused window.
std::optional<SmartPlanner::TextElement> SmartPlanner::findTextElement(const SmartServices& services,
                                                                       std::string_view appHint) {
    auto& ax = *services.accessibility;
    // Any hint, blank ones too, goes to the app search, which trims it itself: a blank hint then
    // names every app on screen, and the first one's text is looked for.
    if (!appHint.empty()) {
        const auto apps = services.candidateApps(appHint);
        if (!apps.empty()) {
            const auto& app = apps.front();
            if (auto focused = ax.focusedElement(app.pid); focused && accessibilityStringValue(ax, *focused))
                return TextElement{*focused, app};
            const Element window = services.focusedWindow(app.pid);
            if (window) {
                std::vector<Element> queue{window};
                Element best;
                std::int64_t bestCount = 0;
                for (std::size_t index = 0; index < queue.size() && int(index) < findElements; ++index) {
                    const Element e = queue[index];
                    if (textInputRoles().count(ax.role(e).value_or("")) != 0) {
                        if (auto value = accessibilityStringValue(ax, e)) {
                            const auto n = std::int64_t(graphemeCount(*value));
                            // Empty values are never chosen, and on equal lengths the element met
                            // first stays, which is the one nearer the window.
                            if ((!best && n >= 1) || n > bestCount) {
                                best = e;
                                bestCount = n;
                            }
                        }
                    }
                    auto children = ax.children(e);
                    if (children.size() > findChildren) children.resize(findChildren);
                    for (auto& child : children) queue.push_back(std::move(child));
                }
                if (best) return TextElement{best, app};
            }
        }
    }
    // Also reached when the hinted app gave nothing, so the answer may belong to another app than
    // the hint named.
    auto focused = services.focusedElement();
    if (!focused || !accessibilityStringValue(ax, *focused)) return std::nullopt;
    const auto pid = services.frontmostPid();
    return TextElement{*focused, SmartSelector::App{pid, services.appName(pid)}};
}

// An unknown position gives a default Point, which callers cannot tell from a real pointer there.
Point SmartPlanner::mouseLocation(const SmartServices& services) {
    // X reports the pointer with the origin at the top left already.
    auto p = services.pointer ? services.pointer() : std::nullopt;
    return p.value_or(Point{});
}

// In "say hello there. world now" the range {4, 12} covers words 1 and 2; with up to six words of
// context on each side all five are returned, start 1 and end 2. The result is empty when the
// range touches no word.
SmartPlanner::PlanWords SmartPlanner::planWords(const SmartServices& services, std::u16string_view text,
                                                TextRange range, const Element& element,
                                                const HelperDisplayMapping& mapping) {
    static const FixedRegex nonBlank("\\S+");
    PlanWords out;
    const auto size = std::int64_t(text.size());
    const auto from = std::max<std::int64_t>(range.location - wordWindow, 0);
    const auto to = std::min<std::int64_t>(range.end() + wordWindow, size);
    if (from >= to) return out;
    std::vector<TextRange> ranges;
    nonBlank.forEachMatch(text.substr(std::size_t(from), std::size_t(to - from)),
                          [&](FixedRegex::Span span) { ranges.push_back({from + span.first, span.second - span.first}); });
    if (ranges.empty()) return out;
    std::int64_t first = -1, last = -1;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // The first word ending after the range starts and the last one starting before it ends;
        // for a range lying in a blank, last falls before first.
        if (first < 0 && ranges[i].end() > range.location) first = std::int64_t(i);
        if (ranges[i].location < range.end()) last = std::int64_t(i);
    }
    if (first < 0 || last < 0 || last < first) return out;
    const auto lo = std::max<std::int64_t>(first - contextWords, 0);
    const auto hi = std::min<std::int64_t>(last + contextWords, std::int64_t(ranges.size()) - 1);
    out.start = first - lo;
    out.end = last - lo;
    out.ranges.assign(ranges.begin() + lo, ranges.begin() + hi + 1);
    auto& startRange = out.ranges[std::size_t(out.start)];
    // Taken before the location moves, because end() depends on it. A range {6, 5} in the example
    // trims "hello" to "llo" and "there." to "t".
    const auto startEnd = startRange.end();
    startRange.location = std::max(range.location, startRange.location);
    startRange.length = startEnd - startRange.location;
    // May be the same word as startRange, so this trim must come second and measure from the
    // location already moved.
    auto& endRange = out.ranges[std::size_t(out.end)];
    endRange.length = std::min(range.end(), endRange.end()) - endRange.location;
    auto& ax = *services.accessibility;
    for (const auto& r : out.ranges) {
        SmartPlanWord word;
        word.text = toUtf8(text.substr(std::size_t(r.location), std::size_t(r.length)));
        auto b1 = axCharacterBounds(ax, element, r.location);
        auto b2 = b1 ? axCharacterBounds(ax, element, r.location + r.length - 1) : std::nullopt;
        // A word whose first and last characters sit on different lines gets no rectangle, as one
        // box would span both lines.
        if (b1 && b2 && std::abs(b1->center().y - b2->center().y) < b1->height()) {
            // Taking the minimum and maximum of both boxes also covers a last character standing
            // left of the first, as in right-to-left text.
            const double x0 = std::min(b1->minX(), b2->minX()), y0 = std::min(b1->minY(), b2->minY());
            const double x1 = std::max(b1->maxX(), b2->maxX()), y1 = std::max(b1->maxY(), b2->maxY());
            word.rect = videoRect(mapping, {{x0, y0}, {x1 - x0, y1 - y0}});
        }
        // Added even without a rectangle, so that words and ranges keep the same indexes.
        out.words.push_back(std::move(word));
    }
    return out;
}

} // namespace veltrik
