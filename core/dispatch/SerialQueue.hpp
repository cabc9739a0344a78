#pragma once

#include "core/dispatch/Executor.hpp"

#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace veltrik {

// A cancellable delayed or repeating piece of work on a SerialQueue. Copies share the timer.
class Timer {
public:
    Timer() = default;
    // After cancel returns on the queue's own thread the work never runs again; from another
    // thread a run already under way may still finish.
    void cancel();
    bool active() const;
    explicit operator bool() const { return state_ != nullptr; }

    struct State;

private:
    friend class SerialQueue;
    explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// A named serial dispatch queue: one thread, named after the queue, running an asio io_context.
// Work posted runs in order, never two items at once. Sockets and timers of a service that lives
// on this queue use context().
class SerialQueue final : public Executor {
public:
    explicit SerialQueue(std::string name);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const;
    boost::asio::io_context& context();

    bool post(std::function<void()> work) override;
    bool isCurrent() const override;

    // Runs work once, no earlier than `seconds` from now (monotonic clock).
    Timer postAfter(double seconds, std::function<void()> work);
    // Runs work every `interval` seconds, the first time after `firstDelay` (negative: interval),
    // until cancelled. Late runs do not pile up: a missed tick is skipped.
    Timer every(double interval, std::function<void()> work, double firstDelay = -1);

    // Runs work on the queue and waits for it; on the queue's own thread it runs inline.
    // Returns false (without running it) when the queue has stopped.
    bool runSync(const std::function<void()>& work);

    // Stops the queue: the running item finishes, pending and delayed work is dropped without
    // running, and the thread is joined. Safe from any thread and more than once; from the
    // queue's own thread it only asks the thread to end after the current item.
    void stop();
    bool stopped() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace veltrik
