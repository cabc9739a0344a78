#pragma once

#include "core/base/Geometry.hpp"
#include "core/model/HelperWindowRecords.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace veltrik {

// The controller's selection bar: each press moves one end of a selection made by dragging, by a
// character or a word. A press goes to the helper as an Accessibility adjust, or, where that cannot
// work, becomes shift-arrow keys after re-anchoring the selection. Performs nothing itself.
struct SelectionBarModel {
    struct Press {
        HelperSelectionEnd end = HelperSelectionEnd::end;
        bool left = false; // towards the start of the text
        bool word = false; // by word, else by character
        bool operator==(const Press&) const = default;
    };

    struct Step {
        // Send selectionAdjust(end, word, forward) to the helper.
        struct SendAX {
            HelperSelectionEnd end = HelperSelectionEnd::end;
            bool word = false;
            bool forward = false;
            bool operator==(const SendAX&) const = default;
        };
        // Play ReanchorSequence::events(fixed, moving).
        struct Reanchor {
            Point fixed;
            Point moving;
            bool operator==(const Reanchor&) const = default;
        };
        // Extend the selection by one word or character with shift-arrow keys.
        struct Keys {
            bool left = false;
            bool word = false;
            bool operator==(const Keys&) const = default;
        };
        struct Toast {
            std::string text;
            bool operator==(const Toast&) const = default;
        };
        // Release the pointer button of a drag still held, before anything else.
        struct ReleaseDrag {
            bool operator==(const ReleaseDrag&) const = default;
        };

        std::variant<SendAX, Reanchor, Keys, Toast, ReleaseDrag> value;
        bool operator==(const Step&) const = default;
    };

    bool visible = false;
    HelperSelectionEnd end = HelperSelectionEnd::end;          // the end the buttons move
    HelperSelectionEnd keyActiveEnd = HelperSelectionEnd::end; // the end shift-arrows move in the app
    bool axUnavailable = false;                                // an Accessibility adjust was seen to fail
    std::optional<Press> pendingPress;                         // sent as an adjust, not yet confirmed
    std::optional<Point> dragStart;
    std::optional<Point> dragEnd;

    // (earlier, later) in reading order: by y unless the two lie within 8 of each other, then by x.
    static std::pair<Point, Point> ordered(Point a, Point b);

    // Shows the bar for a selection just made by dragging, unless it is shown already or the helper
    // reports an empty selection.
    void beginDrag(const HelperSelectionInfo& info, std::optional<Point> start, std::optional<Point> end);
    void hide();
    std::vector<Step> press(bool left, bool word, bool dragHeld, bool allowAX);
    // The key path for one press.
    std::vector<Step> steps(bool left, bool word);
    // Resolves the pending press with the selection the helper reported after the adjust.
    std::vector<Step> release(const HelperSelectionInfo& info);

    bool operator==(const SelectionBarModel&) const = default;
};

} // namespace veltrik
