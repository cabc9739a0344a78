#pragma once

#include "core/dispatch/Executor.hpp"

#include <functional>
#include <memory>

namespace veltrik {

// Delayed and repeating work that runs on the main thread. Dropping the returned handle cancels
// the work; once it is dropped on the main thread the work never runs again.
class MainTimers {
public:
    virtual ~MainTimers() = default;

    virtual std::shared_ptr<void> after(double seconds, std::function<void()> work) = 0;
    virtual std::shared_ptr<void> every(double seconds, std::function<void()> work) = 0;

    // Timers kept by a small queue of their own that hands each firing to `main`.
    static std::shared_ptr<MainTimers> on(std::shared_ptr<Executor> main);
};

} // namespace veltrik
