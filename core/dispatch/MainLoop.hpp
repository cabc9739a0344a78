#pragma once

#include "core/dispatch/Executor.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace veltrik {

// The main thread's run loop for the command-line modes: work posted from any thread runs in
// order on the thread that calls run(), which returns once stop() was called.
class MainLoop final : public Executor {
public:
    MainLoop() = default;
    ~MainLoop() override;
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // False after stop(): the work is dropped unrun.
    bool post(std::function<void()> work) override;
    // True on the thread inside run().
    bool isCurrent() const override;

    // Runs posted work until stop(); call it once, from the thread that is to be "main".
    void run();
    // run() returns after the item under way; work still queued is dropped unrun (on the caller
    // of run(), as run() returns). Safe from any thread, also from a posted item.
    void stop();
    bool stopped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stopped_ = false;
    std::thread::id runner_;
};

} // namespace veltrik
