/*
 * Turns answers of the accessibility tree and the window system into values the callers can use,
 * passing on an empty result when a needed read fails. selectionInfo() and characterIndex() both
 * rely on axCharacterBounds() to reject characters without a usable box, and videoRect() does the
 * scaling to video pixels. Nothing is kept between calls, so each one reads the current state.
 */
#include "helper/control/ElementHelpers.hpp"

#include <algorithm>
#include <limits>

namespace veltrik {

std::optional<Element> focusedElement(Accessibility& accessibility, WindowSystem& windows, std::int32_t ownPid) {
    const auto pid = windows.frontmostPid();
    if (pid <= 0 || pid == ownPid) return std::nullopt;
    return accessibility.focusedElement(pid);
}

std::optional<Rect> axCharacterBounds(Accessibility& accessibility, const Element& element, std::int64_t index) {
    auto bounds = accessibility.characterBounds(element, std::max<std::int64_t>(index, 0));
    if (!bounds || !(bounds->height() > 0)) return std::nullopt;
    return bounds;
}

std::optional<std::int64_t> characterIndex(Accessibility& accessibility, const Element& element, Point point) {
    auto range = accessibility.rangeForPosition(element, point);
    if (!range) return std::nullopt;
    const auto location = range->location;
    auto bounds = axCharacterBounds(accessibility, element, location);
    // Without usable bounds the half cannot be told, so the start of the range is the answer.
    if (!bounds) return location;
    // For character 4 spanning x 10 to 20, a point at 16 gives caret index 5, and one at 15 or
    // less gives 4.
    return bounds->center().x < point.x ? location + 1 : location;
}

Rect videoRect(const HelperDisplayMapping& mapping, const Rect& rect) {
    const double vw = mapping.videoSize.width, vh = mapping.videoSize.height;
    const double dw = mapping.displaySize.width, dh = mapping.displaySize.height;
    if (!(dw > 0 && dh > 0)) return {};
    const double ox = mapping.displayOrigin.x, oy = mapping.displayOrigin.y;
    // Both corners are converted and the size is their difference. With a display 1000 points wide
    // starting at x 100 and a video 2000 pixels wide, edges at 150 and 350 become 100 and 500, a
    // width of 400.
    const double x0 = (rect.minX() - ox) * vw / dw, y0 = (rect.minY() - oy) * vh / dh;
    const double x1 = (rect.maxX() - ox) * vw / dw, y1 = (rect.maxY() - oy) * vh / dh;
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

namespace {

std::uint32_t clampedUInt32(std::int64_t v) {
    if (v < 0) return 0;
    return std::uint32_t(std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

HelperSelectionInfo selectionInfo(Accessibility& accessibility, const Element& element,
                                  const HelperDisplayMapping& mapping) {
    auto range = accessibility.selectedRange(element);
    if (!range) return {};
    HelperSelectionInfo info;
    info.location = clampedUInt32(range->location);
    info.length = clampedUInt32(range->length);
    // An empty selection is a plain caret: it is supported, but has no characters to take
    // rectangles from.
    if (range->length <= 0) {
        info.supported = true;
        return info;
    }
    auto first = axCharacterBounds(accessibility, element, range->location);
    // The range ends before location + length, so location 5 with length 3 reads characters 5 and
    // 7.
    auto last = axCharacterBounds(accessibility, element, range->location + range->length - 1);
    // The location and length are still returned when an end has no bounds, but supported is not
    // set and no rectangle is filled in.
    if (!first || !last) return info;
    info.supported = true;
    info.startRect = videoRect(mapping, *first);
    info.endRect = videoRect(mapping, *last);
    return info;
}

std::optional<TargetWindow> focusedWindow(WindowSystem& windows, std::int32_t ownPid) {
    const auto pid = windows.frontmostPid();
    if (pid <= 0 || pid == ownPid) return std::nullopt;
    auto window = windows.focusedWindow(pid);
    if (!window) window = windows.mainWindow(pid);
    if (!window) return std::nullopt;
    return TargetWindow{*window, pid};
}

void setFrame(WindowSystem& windows, std::uint32_t window, const Rect& frame) {
    windows.setSize(window, frame.size);
    windows.setPosition(window, frame.origin);
    windows.setSize(window, frame.size);
}

std::optional<Rect> visibleFrame(WindowSystem& windows, const Rect& frame) {
    const auto screens = windows.screens();
    if (screens.empty()) return std::nullopt;
    const auto area = [&](const Rect& r) {
        const double w = std::min(r.maxX(), frame.maxX()) - std::max(r.minX(), frame.minX());
        const double h = std::min(r.maxY(), frame.maxY()) - std::max(r.minY(), frame.minY());
        // Both sides are checked before multiplying, as two negative overlaps would give a
        // positive area for a screen that does not touch the frame.
        return w > 0 && h > 0 ? w * h : 0.0;
    };
    const ScreenFrames* best = &screens.front();
    double bestArea = area(best->frame);
    for (const auto& screen : screens) {
        const double a = area(screen.frame);
        if (a > bestArea) {
            best = &screen;
            bestArea = a;
        }
    }
    return best->visible;
}

} // namespace veltrik
