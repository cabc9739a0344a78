#pragma once

#include "core/base/Geometry.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace veltrik {

class WindowSystem;

// Keeps the desktop's windows reachable across Big UI switches: after a switch to a smaller mode it
// moves every normal window that no longer fits back inside the work area, and when the original
// mode is back it returns the windows it moved to where they were. Not thread-safe: Big UI calls it
// with its lock held.
class BigUIWindowKeeper {
public:
    // How long a pass waits for the window manager to follow a mode switch before it gives up.
    static constexpr double settleSeconds = 2.0;

    explicit BigUIWindowKeeper(std::shared_ptr<WindowSystem> windows);

    // Just before a switch: notes where the normal windows and the screens are. Only windows on the
    // main screen (or on none) are looked after: the others are on screens that keep their mode.
    void beforeSwitch();
    // After a switch to a mode of `screen` points: moves the windows that no longer fit.
    void afterSwitch(Size screen);
    // After the original mode (of `screen` points) came back: puts the moved windows back.
    void afterRestore(Size screen);
    // The mode was changed by someone else: nothing is to be put back.
    void forget();

    // Where a frame goes to lie inside `area`: its size where that fits (else the area's), moved by
    // as little as it takes.
    static Rect fitted(Rect frame, Rect area);
    // Whether the frame lies wholly inside the area.
    static bool fits(Rect frame, Rect area);

    // Windows moved since the original mode, with the frames to put back.
    const std::map<std::uint32_t, Rect>& moved() const { return moved_; }

private:
    // Waits until the primary screen has the mode's size; its work area then.
    std::optional<Rect> workArea(Size screen);
    // Asks for the frame, and asks again while the window manager has not applied it yet.
    void place(std::uint32_t window, Rect frame, double deadline);

    std::shared_ptr<WindowSystem> windows_;
    std::map<std::uint32_t, Rect> before_;
    std::vector<Rect> screensBefore_; // the main one first
    std::map<std::uint32_t, Rect> moved_;
};

} // namespace veltrik
