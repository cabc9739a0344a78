#pragma once

#include "helper/control/ElementHelpers.hpp"
#include "helper/control/WindowController.hpp"
#include "helper/control/WindowServices.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

namespace veltrik {

// The window controller over the window system and the accessibility tree: tiles and restores the
// frontmost application's window, moves and resizes it by gesture, places and nudges the ends of
// the focused element's selection, and opens the overview. Main thread only.
class DesktopWindowController final : public WindowController,
                                      public std::enable_shared_from_this<DesktopWindowController> {
public:
    static constexpr std::size_t historyLimit = 50;

    static std::shared_ptr<DesktopWindowController> make(WindowServices services);
    explicit DesktopWindowController(WindowServices services);

    void handle(const HelperWindowCommand& command) override;

    void tile(WindowTileAction action);
    void applyMove();
    void applySize();
    HelperSelectionInfo querySelection();
    HelperSelectionInfo setSelectionEnd(HelperSelectionEnd end, double x, double y);
    HelperSelectionInfo adjustSelection(HelperSelectionEnd end, bool word, bool forward);
    void openMissionControl();

    // Frames match when each of their edges and sides differ by less than 4 points.
    static bool framesMatch(const Rect& a, const Rect& b);

    // A window this controller placed: its frame before the first placement and the frame set last.
    struct Placed {
        TargetWindow window;
        Rect original;
        Rect lastSet;
        bool operator==(const Placed&) const = default;
    };
    const std::deque<Placed>& history() const { return history_; }

private:
    struct Moving {
        TargetWindow window;
        Rect start;
        Rect asked; // the frame the last move asked for
    };
    struct Sizing {
        TargetWindow window;
        Rect start;
        Rect visible;
        Rect asked; // the frame the last resize asked for
    };

    double scale() const;
    std::optional<Rect> frameOf(const TargetWindow& window);
    // The history entry of a window; first forgets entries whose window is gone or was reused by
    // another process, as X reuses window ids.
    std::deque<Placed>::iterator findPlaced(const TargetWindow& window);
    void appendPlaced(Placed entry);
    void changed();
    // Tells onUndone that a command found no window it can act on, where one it cannot see may be
    // the one in front.
    void unreachable();
    // Tells onUndone when the window is still where it was before a command that asked to move it.
    void answerIfUndone(const TargetWindow& window, const Rect& before, const Rect& asked);
    void queueApply(bool move);

    WindowServices services_;
    std::deque<Placed> history_;
    std::optional<Moving> moving_;
    std::optional<Point> pendingOffset_;
    bool applyScheduled_ = false;
    std::optional<Sizing> sizing_;
    std::optional<Size> pendingSize_;
    Point pendingShift_;
    bool sizeScheduled_ = false;
};

} // namespace veltrik
