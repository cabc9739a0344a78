/*
 * Keeps the callbacks registered for each process and calls them when a backend reports a change.
 * add stores a weak pointer and returns a token that owns the watch, so dropping the token ends
 * it; live() clears out dead entries as it collects the rest.
 */
#include "platform/atspi/AccessibilityWatchers.hpp"

#include <algorithm>

namespace veltrik {

namespace {

// Clears the callback under the watch's lock, so a call in flight ends before the token is gone.
struct WatchToken {
    std::shared_ptr<void> watch;
    std::function<void()> release;
    ~WatchToken() { release(); }
};

} // namespace

std::shared_ptr<void> AccessibilityWatchers::add(std::int32_t pid, std::function<void()> onChange) {
    auto watch = std::make_shared<Watch>();
    watch->pid = pid;
    watch->onChange = std::move(onChange);
    {
        std::lock_guard hold(lock_);
        watches_.push_back(watch);
    }
    auto token = std::make_shared<WatchToken>();
    token->watch = watch;
    // The raw pointer stays valid because the token's own watch member outlives its destructor
    // body.
    token->release = [raw = watch.get()] {
        std::lock_guard hold(raw->lock);
        raw->onChange = nullptr;
    };
    return token;
}

std::vector<std::shared_ptr<AccessibilityWatchers::Watch>> AccessibilityWatchers::live() {
    std::lock_guard hold(lock_);
    std::vector<std::shared_ptr<Watch>> out;
    std::erase_if(watches_, [&](const std::weak_ptr<Watch>& weak) {
        auto watch = weak.lock();
        if (!watch) return true;
        out.push_back(std::move(watch));
        return false;
    });
    return out;
}

void AccessibilityWatchers::notify(std::int32_t pid) {
    // live() has let go of the list lock by now, so a callback may add watches.
    for (const auto& watch : live()) {
        if (pid != 0 && watch->pid != pid) continue;
        // Dropping the token on another thread waits here until the callback has returned.
        std::lock_guard hold(watch->lock);
        if (watch->onChange) watch->onChange();
    }
}

std::vector<std::int32_t> AccessibilityWatchers::pids() {
    std::vector<std::int32_t> out;
    for (const auto& watch : live()) {
        std::lock_guard hold(watch->lock);
        if (watch->onChange && std::find(out.begin(), out.end(), watch->pid) == out.end()) out.push_back(watch->pid);
    }
    return out;
}

} // namespace veltrik
