/*
 * Builds a snapshot of the frontmost application's window, title bar and focused element plus the
 * windows on screen, and passes it to onInfo when it differs from the last one. Triggers end in
 * refresh(), which re-aims the accessibility watch at the frontmost process, filters the window
 * list, reads the focus and converts display points to video pixels through mapping. The
 * activation and accessibility callbacks post to the main executor before they touch the tracker.
 * Callbacks hold it weakly, so a shared_ptr must own the tracker when start() is called.
 */
#include "helper/control/DesktopWindowTracker.hpp"

#include "core/control/FocusClassifier.hpp"
#include "helper/control/ElementHelpers.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {

constexpr double defaultTitleBar = 28;
constexpr double minimumTitleBar = 22;
constexpr double maximumTitleBar = 80;
constexpr double minimumWindowSide = 40;
constexpr double minimumAlpha = 0.01;
constexpr double matchDistance = 3;

} // namespace

std::shared_ptr<WindowTracker> WindowTracker::make(std::shared_ptr<Executor> main) {
    return DesktopWindowTracker::make(WindowServices::platform(std::move(main)));
}

std::shared_ptr<DesktopWindowTracker> DesktopWindowTracker::make(WindowServices services) {
    return std::make_shared<DesktopWindowTracker>(std::move(services));
}

DesktopWindowTracker::DesktopWindowTracker(WindowServices services) : services_(std::move(services)) {
    // Equal sizes and a zero origin make videoRect return rectangles unchanged until another
    // mapping is set.
    mapping = {{1, 1}, {0, 0}, {1, 1}};
}

DesktopWindowTracker::~DesktopWindowTracker() { stop(); }

void DesktopWindowTracker::start() {
    // With no last report to compare against, the refresh below reports even when nothing has
    // changed.
    last_.reset();
    if (!timer_) {
        std::weak_ptr<DesktopWindowTracker> weak = weak_from_this();
        timer_ = services_.timers->every(refreshInterval, [weak] {
            if (auto self = weak.lock()) self->refresh();
        });
        activation_ = services_.windows->watchActivation([weak, main = services_.main] {
            // The executor is captured by itself, so the tracker is locked only once the work runs
            // on the main thread.
            main->post([weak] {
                if (auto self = weak.lock()) self->scheduleRefresh();
            });
        });
    }
    refresh();
}

void DesktopWindowTracker::stop() {
    timer_.reset();
    activation_.reset();
    removeObserver();
}

void DesktopWindowTracker::scheduleRefresh() {
    if (scheduled_) return;
    scheduled_ = true;
    std::weak_ptr<DesktopWindowTracker> weak = weak_from_this();
    scheduledRun_ = services_.timers->after(coalesceDelay, [weak] {
        if (auto self = weak.lock()) {
            // Cleared before the refresh, so a request made while it runs schedules another pass
            // instead of being absorbed.
            self->scheduled_ = false;
            self->scheduledRun_.reset();
            self->refresh();
        }
    });
}

void DesktopWindowTracker::scheduleReport() {
    last_.reset();
    scheduleRefresh();
}

void DesktopWindowTracker::observe(std::int32_t pid) {
    removeObserver();
    // Returning here leaves observedPID_ at 0, so refresh() tries again on later passes and picks
    // up trust granted in the meantime.
    if (pid < 1 || !services_.trusted()) return;
    // The watch holds the tracker weakly and ends with its token, so it never outlives the tracker.
    std::weak_ptr<DesktopWindowTracker> weak = weak_from_this();
    observer_ = services_.accessibility->watch(pid, [weak, main = services_.main] {
        main->post([weak] {
            if (auto self = weak.lock()) self->scheduleRefresh();
        });
    });
    if (observer_) observedPID_ = pid;
}

void DesktopWindowTracker::removeObserver() {
    observer_.reset();
    observedPID_ = 0;
}

std::optional<HelperFocusInfo> DesktopWindowTracker::readFocus(std::int32_t pid) {
    auto& ax = *services_.accessibility;
    auto element = ax.focusedElement(pid);
    if (!element) {
        // Losing the focus counts as one change: further empty reads find lastFocus_ unset and
        // leave the serial alone.
        if (lastFocus_) {
            lastFocus_.reset();
            lastFocusRole_.clear();
            ++focusSerial_;
        }
        return std::nullopt;
    }
    HelperFocusInfo focus;
    focus.role = ax.role(*element).value_or("");
    focus.subrole = ax.subrole(*element).value_or("");
    const auto editable = ax.editable(*element);
    // The serial stays the same only while both the element and its role do, so an element that
    // changes its role counts as a new focus.
    if (!(lastFocus_ && sameElement(*lastFocus_, *element) && lastFocusRole_ == focus.role)) {
        ++focusSerial_; // wraps from the largest value to 0
        lastFocus_ = *element;
        lastFocusRole_ = focus.role;
    }
    focus.isTextInput = FocusClassifier::isTextInput(focus.role, focus.subrole, editable);
    if (auto frame = ax.frame(*element)) focus.frame = videoRect(mapping, *frame);
    focus.serial = focusSerial_;
    return focus;
}

void DesktopWindowTracker::refresh() {
    auto& windows = *services_.windows;
    const std::int32_t own = services_.ownPid;
    const std::int32_t pid = windows.frontmostPid();
    if (pid != observedPID_) observe(pid);

    struct Kept {
        std::uint32_t id;
        std::int32_t pid;
        Rect bounds;
    };
    std::vector<Kept> kept;
    for (const auto& entry : windows.windows()) {
        if (kept.size() >= maxWindows) break;
        if (entry.layer != 0) continue;
        if (!entry.pid || *entry.pid == own) continue;
        // An entry without an alpha value is kept; only a known, nearly transparent one is
        // dropped.
        if (entry.alpha && !(*entry.alpha > minimumAlpha)) continue;
        if (!entry.bounds || entry.bounds->width() < minimumWindowSide || entry.bounds->height() < minimumWindowSide)
            continue;
        kept.push_back({entry.id, *entry.pid, *entry.bounds});
    }

    HelperWindowInfo info;
    std::optional<Rect> frame, titleBar;
    if (pid >= 1 && pid != own && services_.trusted()) {
        auto window = windows.focusedWindow(pid);
        if (!window) window = windows.mainWindow(pid);
        if (window) frame = windows.frame(*window);
        if (frame) {
            double height = defaultTitleBar;
            if (auto close = windows.closeButton(*window)) {
                // The close button is taken to sit halfway down the title bar, so twice its
                // distance from the top is the height: 20 points give 40, while 8 give 22 and 50
                // give 80 after clamping.
                const double d = close->center().y - frame->minY();
                height = std::min(std::max(2 * d, minimumTitleBar), maximumTitleBar);
            }
            titleBar = Rect{frame->origin, {frame->width(), height}};
        }
        info.focus = readFocus(pid);
        if (frame) {
            const Kept* match = nullptr;
            // A listed window matches when its top left corner is less than 3 points off on both
            // axes: for a frame at x 100, one at 102 fits and one at 103 does not.
            for (const auto& k : kept)
                if (k.pid == pid && std::abs(k.bounds.minX() - frame->minX()) < matchDistance &&
                    std::abs(k.bounds.minY() - frame->minY()) < matchDistance) {
                    match = &k;
                    break;
                }
            // Without a match by position, the first kept window of the process stands in.
            if (!match)
                for (const auto& k : kept)
                    if (k.pid == pid) {
                        match = &k;
                        break;
                    }
            if (match) info.windowID = match->id;
        }
    }
    info.pixelsPerPoint = mapping.displaySize.width > 0 ? mapping.videoSize.width / mapping.displaySize.width : 1.0;
    info.appName = pid >= 1 ? windows.applicationName(pid) : "";
    info.pid = pid;
    if (frame) info.frame = videoRect(mapping, *frame);
    if (titleBar) info.titleBar = videoRect(mapping, *titleBar);
    for (const auto& k : kept) info.windows.push_back({k.id, videoRect(mapping, k.bounds)});

    if (last_ && *last_ == info) return;
    // Stored before the callback, so a scheduleReport() made from inside onInfo can clear it and
    // still force a report.
    last_ = info;
    if (onInfo) onInfo(info);
}

} // namespace veltrik
