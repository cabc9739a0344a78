#pragma once

#include "core/base/Geometry.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace veltrik {

class SerialQueue;
class WindowSystem;

// Keeps the desktop's windows reachable across Big UI switches: after a switch to a smaller mode it
// moves every normal window that no longer fits back inside the work area, and when the original
// mode is back it returns the windows it moved to where they were. The waiting for the window
// manager happens on the keeper's own queue "quorvantel.bigui.windows", which alone uses the window
// system: a switch or a restore (made on the main thread when quitting) only asks for a pass and
// goes on. Each new request ends a pass still waiting. Callable from any thread.
class BigUIWindowKeeper {
public:
    // How long a pass waits for the window manager to follow a mode switch before it gives up.
    static constexpr double settleSeconds = 2.0;

    explicit BigUIWindowKeeper(std::shared_ptr<WindowSystem> windows);
    ~BigUIWindowKeeper();
    BigUIWindowKeeper(const BigUIWindowKeeper&) = delete;
    BigUIWindowKeeper& operator=(const BigUIWindowKeeper&) = delete;

    // Just before a switch: notes where the normal windows and the screens are, and returns once it
    // has. Only windows on the main screen (or on none) are looked after: the others are on screens
    // that keep their mode.
    void beforeSwitch();
    // After a switch to a mode of `screen` points: moves the windows that no longer fit.
    void afterSwitch(Size screen);
    // After the original mode (of `screen` points) came back: puts the moved windows back.
    void afterRestore(Size screen);
    // The mode was changed by someone else: nothing is to be put back.
    void forget();
    // Runs `done` on the keeper's queue once the passes asked for so far are over.
    void whenSettled(std::function<void()> done);
    // Returns once the passes asked for so far are over.
    void settle();

    // Where a frame goes to lie inside `area`: its size where that fits (else the area's), moved by
    // as little as it takes.
    static Rect fitted(Rect frame, Rect area);
    // Whether the frame lies wholly inside the area.
    static bool fits(Rect frame, Rect area);

    // Windows moved since the original mode, with the frames to put back.
    std::map<std::uint32_t, Rect> moved();

private:
    // A new request ends the passes before it; each pass knows its own number.
    std::uint64_t newRequest() { return ++requests_; }
    bool superseded(std::uint64_t pass) const { return requests_.load() != pass; }
    // Waits until the primary screen has the mode's size; its work area then.
    std::optional<Rect> workArea(Size screen, std::uint64_t pass);
    // Asks for the frame, and asks again while the window manager has not applied it yet.
    void place(std::uint32_t window, Rect frame, double deadline, std::uint64_t pass);

    std::shared_ptr<WindowSystem> windows_;
    std::shared_ptr<SerialQueue> queue_;
    std::atomic<std::uint64_t> requests_{0};
    // The queue's only:
    std::map<std::uint32_t, Rect> before_;
    std::vector<Rect> screensBefore_; // the main one first
    std::map<std::uint32_t, Rect> moved_;
};

} // namespace veltrik
