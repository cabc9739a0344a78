/*
 * Keeps time on a queue of its own and runs the work on the main executor. after() and every()
 * wrap the work in knock(), which posts it to main, and return a handle whose destruction cancels
 * it.
 */
#include "helper/control/MainTimers.hpp"

#include "core/dispatch/SerialQueue.hpp"

#include <atomic>

namespace veltrik {

namespace {

class QueuedMainTimers final : public MainTimers {
public:
    explicit QueuedMainTimers(std::shared_ptr<Executor> main)
        : main_(std::move(main)), queue_(std::make_shared<SerialQueue>("veltrik.windows.timers")) {}
    ~QueuedMainTimers() override { queue_->stop(); }

    std::shared_ptr<void> after(double seconds, std::function<void()> work) override {
        auto handle = std::make_shared<Handle>();
        // The handle comes first because the knock needs its cancelled flag. The timer may fire
        // before this assignment is done, which is harmless, as a knock does not read the timer.
        handle->timer = queue_->postAfter(seconds, knock(handle, std::move(work)));
        return handle;
    }

    std::shared_ptr<void> every(double seconds, std::function<void()> work) override {
        auto handle = std::make_shared<Handle>();
        handle->timer = queue_->every(seconds, knock(handle, std::move(work)));
        return handle;
    }

private:
    struct Handle {
        // Shared apart from the handle: a closure holding the handle itself would keep it alive
        // and dropping it would cancel nothing.
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        Timer timer;
        ~Handle() {
            cancelled->store(true);
            timer.cancel();
        }
    };

    // The timer thread only knocks; the work runs on main, unless the handle went meanwhile. A
    // knock still waiting on a busy main thread absorbs the next ones.
    std::function<void()> knock(const std::shared_ptr<Handle>& handle, std::function<void()> work) {
        auto shared = std::make_shared<std::function<void()>>(std::move(work));
        auto pending = std::make_shared<std::atomic<bool>>(false);
        return [main = main_, cancelled = handle->cancelled, shared, pending] {
            if (pending->exchange(true)) return;
            main->post([cancelled, shared, pending] {
                // Cleared before the work runs, so a firing during the work queues another run. If
                // main is blocked while a timer fires ten times, the work runs once afterwards.
                pending->store(false);
                if (!cancelled->load()) (*shared)();
            });
        };
    }

    std::shared_ptr<Executor> main_;
    std::shared_ptr<SerialQueue> queue_;
};

} // namespace

std::shared_ptr<MainTimers> MainTimers::on(std::shared_ptr<Executor> main) {
    return std::make_shared<QueuedMainTimers>(std::move(main));
}

} // namespace veltrik
