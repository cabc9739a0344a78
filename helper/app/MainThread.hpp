#pragma once

#include "core/dispatch/Executor.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace veltrik {

// A delayed or repeating piece of work on the main thread. Dropping the handle does not cancel it.
class MainTimer {
public:
    virtual ~MainTimer() = default;
    // On the main thread: the work never runs again.
    virtual void cancel() = 0;
};

// The main thread as the controller uses it: queued work, timers and the wall clock. The app's is
// the Qt event loop; tests drive a manual one.
class MainThread : public Executor {
public:
    // Runs work once, `seconds` from now.
    virtual std::shared_ptr<MainTimer> after(double seconds, std::function<void()> work) = 0;
    // Runs work every `seconds` until cancelled; the first time one interval from now.
    virtual std::shared_ptr<MainTimer> every(double seconds, std::function<void()> work) = 0;
    // The wall clock, for times shown to the user.
    virtual std::chrono::system_clock::time_point now() const = 0;
};

} // namespace veltrik
