#pragma once

#include "core/base/Geometry.hpp"
#include "core/smart/TextRange.hpp"
#include "platform/atspi/AccessibleElement.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace veltrik {

// An element's value: its text, or a number (sliders, spin buttons, progress bars).
using AccessibleValue = std::variant<std::string, double>;

// The accessibility trees of the running applications. Positions and frames are global display
// points with the origin at the top left of the primary screen; text offsets are UTF-16 units.
// Every call may block for the messaging timeout; every failure (no bus, a dead element, a timeout,
// a missing interface) gives none, false or an empty list. Callable from any thread.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    // The process's AT-SPI backend, opened on first use.
    static std::shared_ptr<Accessibility> shared();

    // Whether the accessibility bus answers at all.
    virtual bool available() = 0;

    // The root element of the application with this process id.
    virtual std::optional<Element> application(std::int32_t pid) = 0;
    // The element with the keyboard focus in that application.
    virtual std::optional<Element> focusedElement(std::int32_t pid) = 0;
    // The process whose window is the active one, as the applications themselves report it: on a
    // Wayland session the one way to learn which native program is in front.
    virtual std::optional<std::int32_t> activePid() { return std::nullopt; }

    // The role as the names the helper's records use ("AXTextField", "AXButton", ...).
    virtual std::optional<std::string> role(const Element& element) = 0;
    virtual std::optional<std::string> subrole(const Element& element) = 0;
    virtual std::optional<std::string> title(const Element& element) = 0;
    virtual std::optional<bool> editable(const Element& element) = 0;
    virtual std::optional<Rect> frame(const Element& element) = 0;
    // The value; a text longer than maxUtf16Units gives none without being read whole. A password
    // field's text is never read.
    virtual std::optional<AccessibleValue> value(const Element& element, std::size_t maxUtf16Units) = 0;
    // The selection, or the caret as a range of length 0.
    virtual std::optional<TextRange> selectedRange(const Element& element) = 0;
    // Bounds of the one character at a UTF-16 index.
    virtual std::optional<Rect> characterBounds(const Element& element, std::int64_t index) = 0;
    // The character under a point, as a range of length 1.
    virtual std::optional<TextRange> rangeForPosition(const Element& element, Point point) = 0;
    virtual std::optional<Element> parent(const Element& element) = 0;
    virtual std::vector<Element> children(const Element& element) = 0;
    // Whether the element's selected range can be written (a selectable or editable text).
    virtual bool selectionSettable(const Element& element) = 0;
    // The deepest element of the application under a point.
    virtual std::optional<Element> elementAtPoint(std::int32_t pid, Point point) = 0;
    // Whether the element is a terminal, where the copy chord interrupts instead of copying.
    virtual bool isTerminal(const Element& element) = 0;

    // True when the write was accepted (not that the application applied it).
    virtual bool setFrame(const Element& element, const Rect& frame) = 0;
    virtual bool setSelectedRange(const Element& element, TextRange range) = 0;
    // Moves the keyboard focus to the element.
    virtual bool focus(const Element& element) = 0;

    // Calls onChange, on any thread, after focus and window events of that process, until the
    // returned token is dropped. Never calls after the token is gone, so the owner of the
    // callback may die first.
    virtual std::shared_ptr<void> watch(std::int32_t pid, std::function<void()> onChange) = 0;
};

} // namespace veltrik
