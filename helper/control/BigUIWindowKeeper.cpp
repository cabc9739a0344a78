/*
 * Notes window frames before a display mode switch, pulls windows that stick out into the work
 * area afterwards, and returns them once the original mode is back. Frames travel from before_,
 * filled by beforeSwitch, through afterSwitch into moved_, which afterRestore empties. These maps
 * are touched only by jobs on one serial queue and so need no lock; the atomic request number is
 * how a call from another thread ends a running pass. beforeSwitch has to come first, since
 * afterSwitch does nothing without noted frames.
 */
#include "helper/control/BigUIWindowKeeper.hpp"

#include "core/dispatch/SerialQueue.hpp"
#include "platform/windows/WindowSystem.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace veltrik {

namespace {

// A steady clock, so that setting the system time cannot stretch or cut a deadline.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Window managers place frames on whole pixels.
bool same(Rect a, Rect b) {
    // Comparing raw doubles could make place ask again for a frame that is already there: 99.6 and
    // 100.4 both round to 100 and count as the same.
    return std::lround(a.minX()) == std::lround(b.minX()) && std::lround(a.minY()) == std::lround(b.minY()) &&
           std::lround(a.width()) == std::lround(b.width()) && std::lround(a.height()) == std::lround(b.height());
}

// Maximized and full-screen windows are sized to the screen by the window manager itself.
bool isNormal(const WindowListEntry& entry) {
    return entry.layer.value_or(0) == 0 && entry.bounds && !entry.maximized;
}

} // namespace

BigUIWindowKeeper::BigUIWindowKeeper(std::shared_ptr<WindowSystem> windows)
    : windows_(std::move(windows)), queue_(std::make_shared<SerialQueue>("quorvantel.bigui.windows")) {}

BigUIWindowKeeper::~BigUIWindowKeeper() {
    // The queued jobs use a bare this. Raising the request number first makes a running pass give
    // up at its next check instead of waiting out its deadline.
    newRequest();
    queue_->stop();
}

bool BigUIWindowKeeper::fits(Rect frame, Rect area) {
    return frame.minX() >= area.minX() && frame.minY() >= area.minY() && frame.maxX() <= area.maxX() &&
           frame.maxY() <= area.maxY();
}

Rect BigUIWindowKeeper::fitted(Rect frame, Rect area) {
    // The size is limited first, because clamp needs an upper bound no lower than the lower one.
    // In an area of 1000x600 at 0,0, a 400x800 frame at 900,100 becomes 400x600, x is clamped to
    // 600 and y to 0.
    const double width = std::min(frame.width(), area.width());
    const double height = std::min(frame.height(), area.height());
    const double x = std::clamp(frame.minX(), area.minX(), area.maxX() - width);
    const double y = std::clamp(frame.minY(), area.minY(), area.maxY() - height);
    return {{x, y}, {width, height}};
}

void BigUIWindowKeeper::beforeSwitch() {
    newRequest();
    queue_->runSync([this] {
        before_.clear();
        screensBefore_.clear();
        for (const auto& screen : windows_->screens()) screensBefore_.push_back(screen.frame);
        const auto onMain = [&](Rect frame) {
            const Point centre = frame.center();
            // The centre decides, so a window lying across two screens belongs to just one of
            // them. With no screens known, every window counts as on the main one.
            if (screensBefore_.empty() || screensBefore_.front().contains(centre)) return true;
            return std::none_of(screensBefore_.begin(), screensBefore_.end(), [&](Rect s) { return s.contains(centre); });
        };
        for (const auto& entry : windows_->windows())
            if (isNormal(entry))
                if (auto frame = windows_->frame(entry.id); frame && onMain(*frame)) before_[entry.id] = *frame;
    });
}

std::optional<Rect> BigUIWindowKeeper::workArea(Size screen, std::uint64_t pass) {
    const double deadline = now() + settleSeconds;
    for (;;) {
        const auto screens = windows_->screens();
        if (!screens.empty() && std::lround(screens.front().frame.width()) == std::lround(screen.width) &&
            std::lround(screens.front().frame.height()) == std::lround(screen.height))
            return screens.front().visible;
        // Giving up still returns the work area as it is now, so a caller has to check superseded
        // itself.
        if (now() >= deadline || superseded(pass))
            return screens.empty() ? std::nullopt : std::optional(screens.front().visible);
        pause();
    }
}

void BigUIWindowKeeper::place(std::uint32_t window, Rect frame, double deadline, std::uint64_t pass) {
    for (;;) {
        const auto current = windows_->frame(window);
        if (!current || same(*current, frame)) return;
        if (std::lround(current->width()) != std::lround(frame.width()) ||
            std::lround(current->height()) != std::lround(frame.height()))
            windows_->setSize(window, frame.size);
        windows_->setPosition(window, frame.origin);
        // Tested only after asking: the windows of a pass share one deadline, and one whose turn
        // comes late still gets a single request.
        if (now() >= deadline || superseded(pass)) return;
        if (const auto after = windows_->frame(window); !after || same(*after, frame)) return;
        pause();
    }
}

void BigUIWindowKeeper::afterSwitch(Size screen) {
    // Taken on the calling thread before the job is posted, so earlier passes end at once and not
    // only when this job starts.
    const auto pass = newRequest();
    queue_->post([this, screen, pass] {
        // Moving from a map leaves its contents unspecified, hence the clear that follows.
        auto unseen = std::move(before_);
        before_.clear();
        // A pass ended early has not looked at every window, which the window manager may have
        // moved meanwhile: those it did not get to go back where they were, too.
        const auto endedEarly = [&] {
            // emplace leaves an existing entry alone, so the oldest frame wins. A window first
            // moved from x 900 to 600 is noted at 600 before the next switch, yet moved_ keeps
            // 900.
            for (const auto& [window, frame] : unseen) moved_.emplace(window, frame);
        };
        // No windows (or no window system): nothing to wait for.
        if (unseen.empty()) return;
        const auto area = workArea(screen, pass);
        if (superseded(pass)) return endedEarly();
        if (!area || area->size.isEmpty()) return;
        const double deadline = now() + settleSeconds;
        for (const auto& entry : windows_->windows()) {
            if (superseded(pass)) return endedEarly();
            const auto was = unseen.find(entry.id);
            if (!isNormal(entry) || was == unseen.end()) continue;
            const Rect original = was->second;
            // From here on unseen holds just the windows not yet looked at, which is what
            // endedEarly relies on. The frame was copied above because erasing invalidates the
            // iterator.
            unseen.erase(was);
            const auto frame = windows_->frame(entry.id);
            if (!frame) continue;
            if (fits(*frame, *area)) continue;
            // Back to where it was before the first switch, which the window manager may have
            // changed already while following the mode; noted first, so that a pass ended while
            // placing it still puts it back.
            moved_.emplace(entry.id, original);
            place(entry.id, fitted(*frame, *area), deadline, pass);
        }
    });
}

void BigUIWindowKeeper::afterRestore(Size screen) {
    const auto pass = newRequest();
    queue_->post([this, screen, pass] {
        before_.clear();
        if (moved_.empty()) return;
        // Called for its wait alone: the frames go back exactly as noted, whatever the work area
        // is.
        workArea(screen, pass);
        const double deadline = now() + settleSeconds;
        // A window stays to be put back until its turn has come.
        while (!moved_.empty() && !superseded(pass)) {
            const auto [window, frame] = *moved_.begin();
            moved_.erase(moved_.begin());
            place(window, frame, deadline, pass);
        }
    });
}

void BigUIWindowKeeper::forget() {
    newRequest();
    queue_->post([this] {
        before_.clear();
        moved_.clear();
    });
}

void BigUIWindowKeeper::whenSettled(std::function<void()> done) {
    // If the queue does not take the job, done runs on the calling thread instead, so nobody waits
    // for it in vain.
    if (!queue_->post(done)) done();
}

// The queue is serial, so an empty job finishes only after the passes posted before it.
void BigUIWindowKeeper::settle() { queue_->runSync([] {}); }

std::map<std::uint32_t, Rect> BigUIWindowKeeper::moved() {
    std::map<std::uint32_t, Rect> copy;
    queue_->runSync([&] { copy = moved_; });
    return copy;
}

} // namespace veltrik
