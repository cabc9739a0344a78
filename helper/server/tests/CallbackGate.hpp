#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace veltrik {

// Holds a frame callback inside the callback until released, to show that a source's stop waits
// for a callback in flight.
class CallbackGate {
public:
    // Called from inside the callback: blocks until the test releases it.
    void hold() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return release_; });
        finished_ = true;
    }

    bool waitEntered(std::chrono::seconds deadline) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return entered_; });
    }

    // Runs stop on another thread, releases the callback a moment later, and tells whether the
    // callback had finished by the time stop returned.
    bool finishedWhenStopReturned(const std::function<void()>& stop) {
        bool finished = false;
        std::thread stopper([&] {
            stop();
            std::lock_guard lock(mutex_);
            finished = finished_;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            std::lock_guard lock(mutex_);
            release_ = true;
            cv_.notify_all();
        }
        stopper.join();
        return finished;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false, release_ = false, finished_ = false;
};

} // namespace veltrik
