#pragma once

#include "core/dispatch/Executor.hpp"
#include "core/model/HelperDisplayMapping.hpp"
#include "core/model/HelperWindowRecords.hpp"

#include <functional>
#include <memory>

namespace veltrik {

// Reports the frontmost window, the other on-screen windows and the focused element. Used on the
// main thread only.
class WindowTracker {
public:
    virtual ~WindowTracker() = default;

    // The platform's tracker, living on `main`.
    static std::shared_ptr<WindowTracker> make(std::shared_ptr<Executor> main);

    // Set by the session at every streaming start.
    HelperDisplayMapping mapping;
    // Called on the main thread with each report that differs from the last one.
    std::function<void(const HelperWindowInfo&)> onInfo;

    // Starts the refresh timer when none runs, then refreshes once.
    virtual void start() = 0;
    // Stops the timer and every observer; safe to call more than once.
    virtual void stop() = 0;
    // Refreshes 30 ms later unless a refresh is already scheduled.
    virtual void scheduleRefresh() = 0;
    // The same, and the report goes out even when nothing changed: the answer to a command that
    // was left undone.
    virtual void scheduleReport() = 0;
};

} // namespace veltrik
