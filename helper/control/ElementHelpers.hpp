#pragma once

#include "core/model/HelperDisplayMapping.hpp"
#include "core/model/HelperWindowRecords.hpp"
#include "platform/atspi/Accessibility.hpp"
#include "platform/windows/WindowSystem.hpp"

#include <cstdint>
#include <optional>

// Stateless helpers over the accessibility tree and the window system, shared by the window
// tracker, the window controller and smart selection. Positions are display points; rectangles
// handed to the controller are video pixels.
namespace veltrik {

// The focused element of the frontmost application; none without one, or when the helper itself
// (ownPid) is in front.
std::optional<Element> focusedElement(Accessibility& accessibility, WindowSystem& windows, std::int32_t ownPid);

// Bounds of the character at max(index, 0); none unless they have a height.
std::optional<Rect> axCharacterBounds(Accessibility& accessibility, const Element& element, std::int64_t index);

// The caret index nearest to a point: the character under it, or the next one when the point lies
// in the character's right half.
std::optional<std::int64_t> characterIndex(Accessibility& accessibility, const Element& element, Point point);

// A rectangle in display points as video pixels of the mapping, unclamped; the zero rectangle when
// the display size is not positive.
Rect videoRect(const HelperDisplayMapping& mapping, const Rect& rect);

// The selection record reported to the controller.
HelperSelectionInfo selectionInfo(Accessibility& accessibility, const Element& element,
                                  const HelperDisplayMapping& mapping);

// The window a window command acts on: the frontmost application's focused window, else its main
// window; none when the helper itself is in front.
struct TargetWindow {
    std::uint32_t window = 0;
    std::int32_t pid = 0;
    bool operator==(const TargetWindow&) const = default;
};
std::optional<TargetWindow> focusedWindow(WindowSystem& windows, std::int32_t ownPid);

// Size, position, then size again, so a window held back by its old position still gets its size.
void setFrame(WindowSystem& windows, std::uint32_t window, const Rect& frame);

// The visible frame of the screen holding most of the frame; the first screen wins ties and takes
// a frame that lies on none.
std::optional<Rect> visibleFrame(WindowSystem& windows, const Rect& frame);

} // namespace veltrik
