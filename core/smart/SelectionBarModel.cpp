/*
 * Turns button presses into lists of steps for the caller to carry out, changing only its own
 * state. beginDrag stores the drag's two points and works out which end the keys would move. press
 * then either records a pending adjust and asks for it, or builds key steps at once; release drops
 * the pending press or, if the helper reports no support, replays it as keys.
 */
#include "core/smart/SelectionBarModel.hpp"

#include <cmath>

namespace veltrik {

namespace {

bool comesFirst(Point a, Point b) {
    // Points up to 8 apart vertically count as one line: of (50, 100) and (10, 106) the second
    // comes first, as 10 is less than 50.
    if (std::abs(a.y - b.y) > 8) return a.y < b.y;
    return a.x <= b.x;
}

} // namespace

std::pair<Point, Point> SelectionBarModel::ordered(Point a, Point b) {
    if (comesFirst(a, b)) return {a, b};
    return {b, a};
}

void SelectionBarModel::beginDrag(const HelperSelectionInfo& info, std::optional<Point> start, std::optional<Point> finish) {
    if (visible) return;
    // The length counts only in a supported report; an unsupported one still shows the bar.
    if (info.supported && info.length == 0) return;
    visible = true;
    end = HelperSelectionEnd::end;
    // A drag made backwards leaves the app's active end at the selection's start.
    const bool forwards = !start || !finish || *start == *finish || comesFirst(*start, *finish);
    keyActiveEnd = forwards ? HelperSelectionEnd::end : HelperSelectionEnd::start;
    axUnavailable = false;
    pendingPress.reset();
    dragStart = start;
    dragEnd = finish;
}

void SelectionBarModel::hide() {
    visible = false;
    pendingPress.reset();
}

std::vector<SelectionBarModel::Step> SelectionBarModel::press(bool left, bool word, bool dragHeld, bool allowAX) {
    if (!visible) return {};
    std::vector<Step> out;
    if (allowAX && !axUnavailable) {
        pendingPress = Press{end, left, word};
        out.push_back({Step::SendAX{end, word, !left}});
    } else {
        out = steps(left, word);
    }
    if (dragHeld) out.insert(out.begin(), Step{Step::ReleaseDrag{}});
    return out;
}

std::vector<SelectionBarModel::Step> SelectionBarModel::steps(bool left, bool word) {
    if (end == keyActiveEnd) return {{Step::Keys{left, word}}};
    if (!dragStart || !dragEnd || *dragStart == *dragEnd)
        return {{Step::Toast{"Drag-select to move the start with keys."}}};
    const auto [earlier, later] = ordered(*dragStart, *dragEnd);
    // With the start chosen and a drag between (10, 0) and (50, 0), fixed is (50, 0) and moving is
    // (10, 0).
    const bool movingStart = end == HelperSelectionEnd::start;
    // Anchor at the end that stays, so that shift-arrows move this one.
    const Step reanchor{Step::Reanchor{movingStart ? later : earlier, movingStart ? earlier : later}};
    // Remembered so that the next key press at this end needs no new anchor.
    keyActiveEnd = end;
    return {reanchor, {Step::Keys{left, word}}};
}

std::vector<SelectionBarModel::Step> SelectionBarModel::release(const HelperSelectionInfo& info) {
    if (!pendingPress) return {};
    const Press pressed = *pendingPress;
    pendingPress.reset();
    if (info.supported) return {};
    axUnavailable = true;
    // steps reads end, which may have changed since the press, so the pressed end stands in for
    // the call and the current choice is put back.
    const auto chosen = end;
    end = pressed.end;
    auto out = steps(pressed.left, pressed.word);
    end = chosen;
    return out;
}

} // namespace veltrik
