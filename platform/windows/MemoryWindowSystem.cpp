/*
 * Keeps a desktop in plain fields that a test fills in, answers window queries from them and
 * applies writes back to them, so that a later read shows the effect. Lookups go through find()
 * over the front-to-back stack, and activate() changes the frontmost pid and focus that
 * focusedWindow() reads. No write calls the activation watches by itself: a test calls
 * activationChanged() for that.
 */
#include "platform/windows/MemoryWindowSystem.hpp"

#include <algorithm>

namespace veltrik {

// The pointer points into stack, so adding or removing windows invalidates it.
MemoryWindowSystem::Window* MemoryWindowSystem::find(std::uint32_t id) {
    for (auto& w : stack)
        if (w.entry.id == id) return &w;
    return nullptr;
}

void MemoryWindowSystem::destroy(std::uint32_t id) {
    std::erase_if(stack, [id](const Window& w) { return w.entry.id == id; });
}

void MemoryWindowSystem::activationChanged() {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
        std::lock_guard hold(watchLock_);
        for (auto& weak : watches_)
            if (auto w = weak.lock()) live.push_back(std::move(w));
    }
    // Called with watchLock_ released, so a callback may add a watch without deadlocking; the
    // shared pointers in live keep the functions alive meanwhile.
    for (auto& w : live) (*w)();
}

std::vector<WindowListEntry> MemoryWindowSystem::windows() {
    ++listReads;
    std::vector<WindowListEntry> out;
    for (const auto& w : stack)
        if (w.onScreen) out.push_back(w.entry);
    return out;
}

std::string MemoryWindowSystem::applicationName(std::int32_t pid) {
    auto it = names.find(pid);
    return it == names.end() ? "" : it->second;
}

std::optional<std::uint32_t> MemoryWindowSystem::focusedWindow(std::int32_t pid) {
    auto it = focused.find(pid);
    if (it == focused.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint32_t> MemoryWindowSystem::mainWindow(std::int32_t pid) {
    for (const auto& w : stack)
        if (w.onScreen && w.entry.pid == pid && w.entry.layer == 0) return w.entry.id;
    return std::nullopt;
}

std::optional<std::int32_t> MemoryWindowSystem::windowPid(std::uint32_t window) {
    auto* w = find(window);
    if (!w) return std::nullopt;
    // 0 stands for a window without a known owner, none for a window that is gone.
    return w->entry.pid.value_or(0);
}

std::optional<Rect> MemoryWindowSystem::frame(std::uint32_t window) {
    auto* w = find(window);
    return w ? w->frame : std::nullopt;
}

std::optional<Rect> MemoryWindowSystem::closeButton(std::uint32_t window) {
    auto* w = find(window);
    return w ? w->closeButton : std::nullopt;
}

bool MemoryWindowSystem::activate(std::uint32_t window) {
    activations.push_back(window);
    auto* w = find(window);
    if (!w || !w->entry.pid) return false;
    // A window that ignores writes still yields true: the request was made, just not followed.
    if (!w->ignoresWrites) {
        frontmost = *w->entry.pid;
        focused[frontmost] = window;
    }
    return true;
}

bool MemoryWindowSystem::setPosition(std::uint32_t window, Point origin) {
    writes.push_back({window, origin, std::nullopt});
    auto* w = find(window);
    if (!w) return false;
    if (!w->ignoresWrites && w->frame) w->frame->origin = origin;
    return true;
}

bool MemoryWindowSystem::setSize(std::uint32_t window, Size size) {
    writes.push_back({window, std::nullopt, size});
    auto* w = find(window);
    if (!w) return false;
    if (!w->ignoresWrites && w->frame)
        w->frame->size = {std::max(size.width, w->minimumSize.width), std::max(size.height, w->minimumSize.height)};
    return true;
}

std::shared_ptr<void> MemoryWindowSystem::watchActivation(std::function<void()> onChange) {
    auto watch = std::make_shared<std::function<void()>>(std::move(onChange));
    std::lock_guard hold(watchLock_);
    watches_.push_back(watch);
    return watch;
}

} // namespace veltrik
