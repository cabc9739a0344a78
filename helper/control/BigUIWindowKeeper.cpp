#include "helper/control/BigUIWindowKeeper.hpp"

#include "platform/x11/WindowSystem.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace veltrik {

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Window managers place frames on whole pixels.
bool same(Rect a, Rect b) {
    return std::lround(a.minX()) == std::lround(b.minX()) && std::lround(a.minY()) == std::lround(b.minY()) &&
           std::lround(a.width()) == std::lround(b.width()) && std::lround(a.height()) == std::lround(b.height());
}

// Maximized and full-screen windows are sized to the screen by the window manager itself.
bool isNormal(const WindowListEntry& entry) {
    return entry.layer.value_or(0) == 0 && entry.bounds && !entry.maximized;
}

} // namespace

BigUIWindowKeeper::BigUIWindowKeeper(std::shared_ptr<WindowSystem> windows) : windows_(std::move(windows)) {}

bool BigUIWindowKeeper::fits(Rect frame, Rect area) {
    return frame.minX() >= area.minX() && frame.minY() >= area.minY() && frame.maxX() <= area.maxX() &&
           frame.maxY() <= area.maxY();
}

Rect BigUIWindowKeeper::fitted(Rect frame, Rect area) {
    const double width = std::min(frame.width(), area.width());
    const double height = std::min(frame.height(), area.height());
    const double x = std::clamp(frame.minX(), area.minX(), area.maxX() - width);
    const double y = std::clamp(frame.minY(), area.minY(), area.maxY() - height);
    return {{x, y}, {width, height}};
}

void BigUIWindowKeeper::beforeSwitch() {
    before_.clear();
    screensBefore_.clear();
    for (const auto& screen : windows_->screens()) screensBefore_.push_back(screen.frame);
    const auto onMain = [&](Rect frame) {
        const Point centre = frame.center();
        if (screensBefore_.empty() || screensBefore_.front().contains(centre)) return true;
        return std::none_of(screensBefore_.begin(), screensBefore_.end(), [&](Rect s) { return s.contains(centre); });
    };
    for (const auto& entry : windows_->windows())
        if (isNormal(entry))
            if (auto frame = windows_->frame(entry.id); frame && onMain(*frame)) before_[entry.id] = *frame;
}

std::optional<Rect> BigUIWindowKeeper::workArea(Size screen) {
    const double deadline = now() + settleSeconds;
    for (;;) {
        const auto screens = windows_->screens();
        if (!screens.empty() && std::lround(screens.front().frame.width()) == std::lround(screen.width) &&
            std::lround(screens.front().frame.height()) == std::lround(screen.height))
            return screens.front().visible;
        if (now() >= deadline) return screens.empty() ? std::nullopt : std::optional(screens.front().visible);
        pause();
    }
}

void BigUIWindowKeeper::place(std::uint32_t window, Rect frame, double deadline) {
    for (;;) {
        const auto current = windows_->frame(window);
        if (!current || same(*current, frame)) return;
        if (std::lround(current->width()) != std::lround(frame.width()) ||
            std::lround(current->height()) != std::lround(frame.height()))
            windows_->setSize(window, frame.size);
        windows_->setPosition(window, frame.origin);
        if (now() >= deadline) return;
        if (const auto after = windows_->frame(window); !after || same(*after, frame)) return;
        pause();
    }
}

void BigUIWindowKeeper::afterSwitch(Size screen) {
    const auto before = std::move(before_);
    before_.clear();
    // No windows (or no window system): nothing to wait for.
    if (before.empty()) return;
    const auto area = workArea(screen);
    if (!area || area->size.isEmpty()) return;
    const double deadline = now() + settleSeconds;
    for (const auto& entry : windows_->windows()) {
        const auto was = before.find(entry.id);
        if (!isNormal(entry) || was == before.end()) continue;
        const auto frame = windows_->frame(entry.id);
        if (!frame) continue;
        if (fits(*frame, *area)) continue;
        place(entry.id, fitted(*frame, *area), deadline);
        // Back to where it was before the first switch, which the window manager may have changed
        // already while following the mode.
        moved_.emplace(entry.id, was->second);
    }
}

void BigUIWindowKeeper::afterRestore(Size screen) {
    before_.clear();
    if (moved_.empty()) return;
    const auto moved = std::move(moved_);
    moved_.clear();
    workArea(screen);
    const double deadline = now() + settleSeconds;
    for (const auto& [window, frame] : moved) place(window, frame, deadline);
}

void BigUIWindowKeeper::forget() {
    before_.clear();
    moved_.clear();
}

} // namespace veltrik
