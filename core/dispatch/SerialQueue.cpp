#include "core/dispatch/SerialQueue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace veltrik {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct SerialQueue::Impl {
    explicit Impl(std::string n) : name(std::move(n)), io(1), guard(asio::make_work_guard(io)) {}

    std::string name;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::atomic<std::thread::id> threadID{};
    std::atomic<bool> stopped{false};
    std::mutex joinMutex;
};

// What a Timer handle sees: only the flag, so a handle may outlive its queue.
struct Timer::State {
    std::atomic<bool> cancelled{false};
    std::weak_ptr<SerialQueue::Impl> queue;
    std::weak_ptr<struct ArmedTimer> armed; // touched on the queue's thread only
};

// The asio side of a timer, owned by its pending wait, so it dies with the io_context.
struct ArmedTimer {
    ArmedTimer(asio::io_context& io, std::function<void()> w, Clock::duration iv, std::shared_ptr<Timer::State> s)
        : timer(io), work(std::move(w)), interval(iv), state(std::move(s)) {}

    asio::steady_timer timer;
    std::function<void()> work;
    Clock::duration interval; // zero for a one-shot timer
    std::shared_ptr<Timer::State> state;
};

namespace {

Clock::duration toDuration(double seconds) {
    // Negative, NaN and absurd delays collapse to "now" or to about a century.
    if (!(seconds > 0)) return Clock::duration::zero();
    constexpr double maxSeconds = 3.0e9;
    if (seconds > maxSeconds) seconds = maxSeconds;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void arm(const std::shared_ptr<ArmedTimer>& armed) {
    armed->timer.async_wait([armed](const boost::system::error_code& error) {
        auto& state = *armed->state;
        if (error || state.cancelled.load()) return;
        if (armed->interval == Clock::duration::zero()) {
            state.cancelled = true;
            auto work = std::move(armed->work);
            work();
            return;
        }
        armed->work();
        if (state.cancelled.load()) return;
        auto next = armed->timer.expiry() + armed->interval;
        const auto now = Clock::now();
        if (next <= now) next = now + armed->interval;
        armed->timer.expires_at(next);
        arm(armed);
    });
}

std::shared_ptr<Timer::State> schedule(const std::shared_ptr<SerialQueue::Impl>& impl, Clock::duration first,
                                       Clock::duration interval, std::function<void()> work) {
    auto state = std::make_shared<Timer::State>();
    state->queue = impl;
    if (impl->stopped.load()) {
        state->cancelled = true;
        return state;
    }
    auto armed = std::make_shared<ArmedTimer>(impl->io, std::move(work), interval, state);
    asio::post(impl->io, [armed, first] {
        armed->state->armed = armed;
        if (armed->state->cancelled.load()) return;
        armed->timer.expires_after(first);
        arm(armed);
    });
    return state;
}

} // namespace

void Timer::cancel() {
    if (!state_) return;
    if (state_->cancelled.exchange(true)) return;
    if (auto queue = state_->queue.lock()) {
        // The asio timer may only be touched on its queue's thread; cancelling it frees the work now.
        asio::post(queue->io, [state = state_] {
            if (auto armed = state->armed.lock()) armed->timer.cancel();
        });
    }
}

bool Timer::active() const { return state_ && !state_->cancelled.load(); }

SerialQueue::SerialQueue(std::string name) : impl_(std::make_shared<Impl>(std::move(name))) {
    // The thread keeps the context alive: when the last owner lets go of the queue from inside one
    // of its own items, the items still running must not lose their io_context under them.
    impl_->thread = std::thread([impl = impl_] {
        impl->threadID = std::this_thread::get_id();
        // Linux limits thread names to 15 bytes.
        pthread_setname_np(pthread_self(), impl->name.substr(0, 15).c_str());
        for (;;) {
            try {
                impl->io.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: uncaught exception: %s\n", impl->name.c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "%s: uncaught exception\n", impl->name.c_str());
            }
        }
    });
}

namespace {

// Joins the threads of queues that were let go from their own thread, which cannot join itself.
// It is never destroyed, since queues may go away during the process's static teardown; at exit
// it joins what is still pending, and threads let go after that are left to end with the process.
class ThreadReaper {
public:
    static ThreadReaper& shared() {
        static ThreadReaper* reaper = [] {
            auto* r = new ThreadReaper;
            std::atexit([] { shared().joinAllAtExit(); });
            return r;
        }();
        return *reaper;
    }

    void adopt(std::thread thread) {
        std::lock_guard lock(mutex_);
        if (exiting_) {
            thread.detach();
            return;
        }
        pending_.push_back(std::move(thread));
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        cv_.notify_one();
    }

private:
    void joinAllAtExit() {
        std::thread worker;
        {
            std::lock_guard lock(mutex_);
            exiting_ = true;
            cv_.notify_one();
            worker = std::move(worker_);
        }
        if (worker.joinable()) worker.join();
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return exiting_ || !pending_.empty(); });
            if (pending_.empty()) return;
            std::thread thread = std::move(pending_.front());
            pending_.erase(pending_.begin());
            lock.unlock();
            thread.join(); // the queue's thread ends right after its current item
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> pending_;
    std::thread worker_;
    bool exiting_ = false;
};

} // namespace

SerialQueue::~SerialQueue() {
    stop();
    std::lock_guard lock(impl_->joinMutex);
    if (impl_->thread.joinable()) {
        if (isCurrent())
            ThreadReaper::shared().adopt(std::move(impl_->thread));
        else
            impl_->thread.join();
    }
}

const std::string& SerialQueue::name() const { return impl_->name; }

boost::asio::io_context& SerialQueue::context() { return impl_->io; }

bool SerialQueue::post(std::function<void()> work) {
    if (impl_->stopped.load()) return false;
    asio::post(impl_->io, std::move(work));
    return true;
}

bool SerialQueue::isCurrent() const { return impl_->threadID.load() == std::this_thread::get_id(); }

Timer SerialQueue::postAfter(double seconds, std::function<void()> work) {
    return Timer(schedule(impl_, toDuration(seconds), Clock::duration::zero(), std::move(work)));
}

Timer SerialQueue::every(double interval, std::function<void()> work, double firstDelay) {
    auto period = toDuration(interval);
    if (period == Clock::duration::zero()) period = std::chrono::milliseconds(1);
    const auto first = firstDelay < 0 ? period : toDuration(firstDelay);
    return Timer(schedule(impl_, first, period, std::move(work)));
}

bool SerialQueue::runSync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return true;
    }
    struct Sync {
        std::mutex mutex;
        std::condition_variable cv;
        bool ran = false;
    };
    auto sync = std::make_shared<Sync>();
    if (!post([sync, &work] {
            work();
            std::lock_guard lock(sync->mutex);
            sync->ran = true;
            sync->cv.notify_all();
        }))
        return false;
    std::unique_lock lock(sync->mutex);
    // A stop drops the item unrun; poll for it rather than wait forever.
    while (!sync->ran && !impl_->stopped.load())
        sync->cv.wait_for(lock, std::chrono::milliseconds(20));
    if (!sync->ran && impl_->stopped.load()) {
        // The item may be running right now; wait for the thread to finish it.
        lock.unlock();
        stop();
        lock.lock();
    }
    return sync->ran;
}

void SerialQueue::stop() {
    impl_->stopped = true;
    impl_->io.stop();
    if (isCurrent()) return;
    std::lock_guard lock(impl_->joinMutex);
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool SerialQueue::stopped() const { return impl_->stopped.load(); }

} // namespace veltrik
