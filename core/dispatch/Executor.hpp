#pragma once

#include <functional>

namespace veltrik {

// Somewhere work can be queued to run later, one item at a time: a SerialQueue, or the
// application's main thread. Libraries take one of these for "main" so tests can run without a UI.
class Executor {
public:
    virtual ~Executor() = default;
    // Queues work; returns false when the executor no longer runs work (it was stopped).
    virtual bool post(std::function<void()> work) = 0;
    // True when the calling thread is the one that runs this executor's work.
    virtual bool isCurrent() const = 0;
};

} // namespace veltrik
