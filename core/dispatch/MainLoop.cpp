/*
 * Runs queued work on the thread that called run(), one item at a time. post() adds under the
 * mutex and wakes the loop, which unlocks while an item runs, so the item may itself call post()
 * or stop(). stop() only sets a flag, which run() checks between items.
 */
#include "core/dispatch/MainLoop.hpp"

#include <cstdio>
#include <exception>

namespace veltrik {

MainLoop::~MainLoop() { stop(); }

bool MainLoop::post(std::function<void()> work) {
    {
        std::lock_guard hold(mutex_);
        if (stopped_) return false;
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
    return true;
}

bool MainLoop::isCurrent() const {
    std::lock_guard hold(mutex_);
    return runner_ == std::this_thread::get_id();
}

void MainLoop::run() {
    std::unique_lock hold(mutex_);
    runner_ = std::this_thread::get_id();
    while (!stopped_) {
        if (work_.empty()) {
            wake_.wait(hold);
            continue;
        }
        auto work = std::move(work_.front());
        work_.pop_front();
        hold.unlock();
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "main: uncaught exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "main: uncaught exception\n");
        }
        // Captures are released before the lock is taken again: their destructors may post.
        work = nullptr;
        hold.lock();
    }
    // Taken out under the lock but destroyed after unlocking: a capture whose destructor calls
    // post() would otherwise lock mutex_ twice on this thread.
    auto dropped = std::move(work_);
    work_.clear();
    runner_ = {};
    hold.unlock();
    dropped.clear();
}

void MainLoop::stop() {
    {
        std::lock_guard hold(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

bool MainLoop::stopped() const {
    std::lock_guard hold(mutex_);
    return stopped_;
}

} // namespace veltrik
