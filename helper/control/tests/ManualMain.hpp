#pragma once

#include "core/dispatch/Executor.hpp"
#include "helper/control/MainTimers.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <utility>

namespace veltrik::testing {

// The main thread and its timers on a manual clock: nothing runs until the test turns the loop
// (runReady) or moves the clock (advance), and everything runs on the test's thread. Work may be
// posted from any thread, as to the real main thread (a watcher's thread posts its changes).
class ManualMain final : public Executor, public MainTimers {
public:
    double now = 0;

    bool post(std::function<void()> work) override {
        std::lock_guard hold(lock_);
        items_.emplace(std::pair{now, seq_++}, Item{now, 0, std::move(work), nullptr});
        return true;
    }
    bool isCurrent() const override { return true; }

    std::shared_ptr<void> after(double seconds, std::function<void()> work) override {
        auto alive = std::make_shared<bool>(true);
        schedule(now + seconds, 0, std::move(work), alive);
        return std::shared_ptr<void>(alive.get(), [alive](void*) mutable { *alive = false; });
    }
    std::shared_ptr<void> every(double seconds, std::function<void()> work) override {
        auto alive = std::make_shared<bool>(true);
        schedule(now + seconds, seconds, std::move(work), alive);
        return std::shared_ptr<void>(alive.get(), [alive](void*) mutable { *alive = false; });
    }

    // Runs everything due by now, work posted meanwhile included.
    void runReady() {
        while (auto item = nextDue(now)) {
            if (item->alive && !*item->alive) continue;
            if (item->interval > 0) schedule(item->due + item->interval, item->interval, item->work, item->alive);
            item->work();
        }
    }
    // Moves the clock forward, running each item at its time.
    void advance(double seconds) {
        const double end = now + seconds;
        while (auto due = firstDue(end)) {
            setNow(std::max(now, *due));
            runReady();
        }
        setNow(end);
        runReady();
    }

private:
    struct Item {
        double due = 0;
        double interval = 0;
        std::function<void()> work;
        std::shared_ptr<bool> alive;
    };
    void schedule(double due, double interval, std::function<void()> work, std::shared_ptr<bool> alive) {
        std::lock_guard hold(lock_);
        items_.emplace(std::pair{due, seq_++}, Item{due, interval, std::move(work), std::move(alive)});
    }
    std::optional<Item> nextDue(double by) {
        std::lock_guard hold(lock_);
        if (items_.empty() || items_.begin()->first.first > by + 1e-12) return std::nullopt;
        auto item = std::move(items_.begin()->second);
        items_.erase(items_.begin());
        return item;
    }
    std::optional<double> firstDue(double by) {
        std::lock_guard hold(lock_);
        if (items_.empty() || items_.begin()->first.first > by + 1e-12) return std::nullopt;
        return items_.begin()->first.first;
    }
    void setNow(double value) {
        std::lock_guard hold(lock_);
        now = value;
    }
    std::mutex lock_;
    std::map<std::pair<double, std::uint64_t>, Item> items_;
    std::uint64_t seq_ = 0;
};

} // namespace veltrik::testing
