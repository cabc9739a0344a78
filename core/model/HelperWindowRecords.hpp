#pragma once

#include "core/base/Geometry.hpp"
#include "core/model/WindowTileAction.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The window, focus and selection model the helper reports and the window commands it takes.
// Every position and rectangle is in video pixels of the current stream. Equality is exact
// (floats without tolerance): a report is sent again only when it is not equal to the last.

namespace veltrik {

// One other on-screen window.
struct HelperWindowSummary {
    std::uint32_t id = 0; // the system's window number
    Rect frame;

    bool operator==(const HelperWindowSummary&) const = default;
};

// The focused accessibility element of the frontmost application.
struct HelperFocusInfo {
    std::string role;    // empty when it has none
    std::string subrole; // empty when it has none
    Rect frame;
    bool isTextInput = false;
    std::uint32_t serial = 0; // changes with each new focus, so a re-report is told from a new focus

    bool operator==(const HelperFocusInfo&) const = default;
};

// The frontmost window as reported to the controller.
struct HelperWindowInfo {
    std::string appName;
    std::int32_t pid = 0;
    std::uint32_t windowID = 0;
    std::optional<Rect> frame;    // absent when it cannot be read
    std::optional<Rect> titleBar; // absent when it cannot be read
    double pixelsPerPoint = 1.0;  // video width / display width of the stream
    std::vector<HelperWindowSummary> windows; // the other on-screen windows, front to back
    std::optional<HelperFocusInfo> focus;

    bool operator==(const HelperWindowInfo&) const = default;
};

// One end of a text selection.
enum class HelperSelectionEnd : std::uint8_t { start = 0, end = 1 };

inline constexpr HelperSelectionEnd allHelperSelectionEnds[] = {HelperSelectionEnd::start, HelperSelectionEnd::end};

inline constexpr std::optional<HelperSelectionEnd> helperSelectionEnd(std::uint8_t raw) {
    if (raw > 1) return std::nullopt;
    return HelperSelectionEnd(raw);
}

inline constexpr std::string_view caseName(HelperSelectionEnd end) {
    return end == HelperSelectionEnd::start ? "start" : "end";
}

// The text selection of the focused element; offsets in UTF-16 code units.
struct HelperSelectionInfo {
    bool supported = false;
    std::uint32_t location = 0;
    std::uint32_t length = 0;
    Rect startRect; // bounds of the first selected character
    Rect endRect;   // bounds of the last selected character

    // A non-empty selection whose two end rectangles both have a height.
    bool hasVisibleSelection() const {
        return supported && length != 0 && startRect.size.height > 0 && endRect.size.height > 0;
    }

    bool operator==(const HelperSelectionInfo&) const = default;
};

// A window command from the controller; deltas and positions in video pixels.
struct HelperWindowCommand {
    struct Tile {
        WindowTileAction action = WindowTileAction::fill;
        bool operator==(const Tile&) const = default;
    };
    // Offset from the window's position at moveBegin.
    struct MoveTo {
        double dx = 0, dy = 0;
        bool operator==(const MoveTo&) const = default;
    };
    // Change from the window's size at sizeBegin.
    struct SizeTo {
        double dw = 0, dh = 0;
        bool operator==(const SizeTo&) const = default;
    };
    // Size change and origin offset in one step, both from the frame at sizeBegin.
    struct TransformTo {
        double dx = 0, dy = 0, dw = 0, dh = 0;
        bool operator==(const TransformTo&) const = default;
    };
    // Put that end of the selection at the text position under the point.
    struct SelectionSet {
        HelperSelectionEnd end = HelperSelectionEnd::start;
        double x = 0, y = 0;
        bool operator==(const SelectionSet&) const = default;
    };
    // Move that end by one word or one character.
    struct SelectionAdjust {
        HelperSelectionEnd end = HelperSelectionEnd::start;
        bool word = false;
        bool forward = false;
        bool operator==(const SelectionAdjust&) const = default;
    };
    struct MoveBegin {
        bool operator==(const MoveBegin&) const = default;
    };
    struct MoveEnd {
        bool operator==(const MoveEnd&) const = default;
    };
    struct SizeBegin {
        bool operator==(const SizeBegin&) const = default;
    };
    struct SizeEnd {
        bool operator==(const SizeEnd&) const = default;
    };
    struct MissionControl {
        bool operator==(const MissionControl&) const = default;
    };
    // Answered with a selectionInfo message.
    struct SelectionQuery {
        bool operator==(const SelectionQuery&) const = default;
    };

    std::variant<Tile, MoveTo, SizeTo, TransformTo, SelectionSet, SelectionAdjust, MoveBegin, MoveEnd, SizeBegin,
                 SizeEnd, MissionControl, SelectionQuery>
        value;

    bool operator==(const HelperWindowCommand&) const = default;
};

// The case name of a command ("tile", "moveTo", ...).
std::string_view caseName(const HelperWindowCommand& command);

} // namespace veltrik
