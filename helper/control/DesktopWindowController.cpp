/*
 * Carries out window and selection commands on the desktop: it tiles, moves and resizes the
 * focused window, reads and changes a text selection, and starts the overview program. A move or
 * resize lasts from its begin to its end command; the updates between are stored as pending values
 * and applied by a job posted to the main executor, so a burst of them costs one application.
 * Tiling and resizing share history_, which holds the frame a restore returns to. This state has
 * no lock, so handle must not run at the same time as the posted jobs.
 */
#include "helper/control/DesktopWindowController.hpp"

#include "core/control/PinchResize.hpp"
#include "core/control/SelectionAdjust.hpp"
#include "helper/base/Console.hpp"
#include "platform/atspi/AccessibilityStringValue.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace veltrik {

namespace {

// The difference in position or size at which two frames stop counting as the same: 3.5 still
// matches, 4 does not.
constexpr double frameTolerance = 4;

// The program of an overview command: a path as given, a bare name searched in $PATH.
std::optional<std::string> findProgram(const std::string& name) {
    const auto runnable = [](const std::string& path) {
        // access alone would accept a directory, where the execute bit means it may be entered, so
        // the file type is tested as well.
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return runnable(name) ? std::optional(name) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With "/usr/bin:/bin" the first turn takes "/usr/bin" and sets start to 9, the second takes
    // "/bin" and ends. After a trailing colon start equals the size, for which substr still gives
    // an empty piece; empty pieces are skipped, not read as the current directory.
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && runnable(dir + "/" + name)) return dir + "/" + name;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

std::shared_ptr<WindowController> WindowController::make(std::shared_ptr<Executor> main) {
    return DesktopWindowController::make(WindowServices::platform(std::move(main)));
}

// Shared ownership is required: queueApply uses weak_from_this, and without a shared_ptr owner its
// jobs would find no controller and apply nothing.
std::shared_ptr<DesktopWindowController> DesktopWindowController::make(WindowServices services) {
    return std::make_shared<DesktopWindowController>(std::move(services));
}

DesktopWindowController::DesktopWindowController(WindowServices services) : services_(std::move(services)) {
    mapping = {{1, 1}, {0, 0}, {1, 1}};
}

bool DesktopWindowController::framesMatch(const Rect& a, const Rect& b) {
    return std::abs(a.minX() - b.minX()) < frameTolerance && std::abs(a.minY() - b.minY()) < frameTolerance &&
           std::abs(a.width() - b.width()) < frameTolerance && std::abs(a.height() - b.height()) < frameTolerance;
}

// Video units for one display unit, taken from the widths alone. A video 3024 wide of a display
// 1512 wide gives 2, so handle turns a drag of 100 into 50. A display width of zero gives 1, which
// avoids the division.
double DesktopWindowController::scale() const {
    return mapping.displaySize.width > 0 ? mapping.videoSize.width / mapping.displaySize.width : 1.0;
}

// A window id can pass to another program once its window is closed, so the owner's pid is
// compared before the frame is used.
std::optional<Rect> DesktopWindowController::frameOf(const TargetWindow& window) {
    if (services_.windows->windowPid(window.window) != window.pid) return std::nullopt;
    return services_.windows->frame(window.window);
}

void DesktopWindowController::changed() {
    if (onChanged) onChanged();
}

// Calls onUndone when a command left the window where it was, or when its frame can no longer be
// read. A request that matches before asked for nothing and is not reported. It looks for any
// change, not for arrival at asked, so a window that ended up elsewhere counts as done.
void DesktopWindowController::answerIfUndone(const TargetWindow& window, const Rect& before, const Rect& asked) {
    if (framesMatch(asked, before)) return;
    const auto after = frameOf(window);
    if (after && !framesMatch(*after, before)) return;
    if (onUndone) onUndone();
}

void DesktopWindowController::unreachable() {
    if (services_.hiddenWindows && onUndone) onUndone();
}

void DesktopWindowController::handle(const HelperWindowCommand& command) {
    using C = HelperWindowCommand;
    const auto answer = [this](HelperSelectionInfo info) {
        if (onSelection) onSelection(info);
    };
    if (const auto* c = std::get_if<C::SelectionQuery>(&command.value)) {
        (void)c;
        // The selection commands are answered even when trusted() is false, with a default info,
        // so that the asker is not left waiting.
        answer(services_.trusted() ? querySelection() : HelperSelectionInfo{});
        return;
    }
    if (const auto* c = std::get_if<C::SelectionSet>(&command.value)) {
        answer(services_.trusted() ? setSelectionEnd(c->end, c->x, c->y) : HelperSelectionInfo{});
        return;
    }
    if (const auto* c = std::get_if<C::SelectionAdjust>(&command.value)) {
        answer(services_.trusted() ? adjustSelection(c->end, c->word, c->forward) : HelperSelectionInfo{});
        return;
    }
    // Handled ahead of the trusted check, because starting a program does not touch other windows.
    if (std::holds_alternative<C::MissionControl>(command.value)) {
        openMissionControl();
        return;
    }
    if (!services_.trusted()) return;
    const double s = scale();
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::Tile>) {
                tile(c.action);
            } else if constexpr (std::is_same_v<T, C::MoveBegin>) {
                auto window = focusedWindow(*services_.windows, services_.ownPid);
                if (!window) return;
                auto frame = frameOf(*window);
                if (!frame) return;
                // asked begins as the current frame, so a move that ends without any MoveTo
                // compares as unchanged and is not reported as undone.
                moving_ = Moving{*window, *frame, *frame};
            } else if constexpr (std::is_same_v<T, C::MoveTo>) {
                // Offsets count from the start of the move, not from the last update, so
                // overwriting one that was not applied yet loses nothing.
                pendingOffset_ = Point{c.dx / s, c.dy / s};
                queueApply(true);
            } else if constexpr (std::is_same_v<T, C::MoveEnd>) {
                // Applies the last offset now, while moving_ still exists; a job still posted then
                // finds nothing pending.
                applyMove();
                const auto moved = std::exchange(moving_, std::nullopt);
                changed();
                if (moved) answerIfUndone(moved->window, moved->start, moved->asked);
                else unreachable();
            } else if constexpr (std::is_same_v<T, C::SizeBegin>) {
                auto window = focusedWindow(*services_.windows, services_.ownPid);
                if (!window) return;
                auto frame = frameOf(*window);
                if (!frame) return;
                auto visible = visibleFrame(*services_.windows, *frame);
                if (!visible) return;
                sizing_ = Sizing{*window, *frame, *visible, *frame};
                auto it = findPlaced(*window);
                // While the window stands where it was last put, the entry keeps its original, so
                // a restore after a tile and a resize returns to the frame from before the tile.
                // Once it has been moved otherwise, the entry is replaced and the current frame
                // becomes the original.
                if (it != history_.end() && framesMatch(it->lastSet, *frame)) {
                    it->lastSet = *frame;
                } else {
                    if (it != history_.end()) history_.erase(it);
                    appendPlaced({*window, *frame, *frame});
                }
            } else if constexpr (std::is_same_v<T, C::SizeTo>) {
                pendingSize_ = Size{c.dw / s, c.dh / s};
                // A zero shift is what makes applySize treat the update as a plain resize, so one
                // left by an earlier transform has to be cleared.
                pendingShift_ = {0, 0};
                queueApply(false);
            } else if constexpr (std::is_same_v<T, C::TransformTo>) {
                pendingSize_ = Size{c.dw / s, c.dh / s};
                pendingShift_ = {c.dx / s, c.dy / s};
                queueApply(false);
            } else if constexpr (std::is_same_v<T, C::SizeEnd>) {
                applySize();
                if (sizing_) {
                    // Notes the frame really reached, not the one asked for, because the next tile
                    // or resize compares the window with it.
                    if (auto frame = frameOf(sizing_->window)) {
                        auto it = findPlaced(sizing_->window);
                        if (it != history_.end()) it->lastSet = *frame;
                    }
                }
                const auto sized = std::exchange(sizing_, std::nullopt);
                changed();
                if (sized) answerIfUndone(sized->window, sized->start, sized->asked);
                else unreachable();
            }
        },
        command.value);
}

void DesktopWindowController::queueApply(bool move) {
    // One flag for each kind keeps at most one job of that kind waiting. The apply method clears
    // it first, so a later update can post again.
    bool& scheduled = move ? applyScheduled_ : sizeScheduled_;
    if (scheduled) return;
    scheduled = true;
    // The job may run after the controller is gone; a weak pointer lets it notice that without
    // keeping the controller alive.
    std::weak_ptr<DesktopWindowController> weak = weak_from_this();
    services_.main->post([weak, move] {
        auto self = weak.lock();
        if (!self) return;
        if (move) self->applyMove();
        else self->applySize();
    });
}

void DesktopWindowController::applyMove() {
    applyScheduled_ = false;
    if (!moving_ || !pendingOffset_) return;
    const Point offset = *pendingOffset_;
    pendingOffset_.reset();
    // Computed from the start frame each time, so rounding errors do not add up: from x 100, an
    // offset of 12.6 gives 113.
    const Point origin{std::round(moving_->start.minX() + offset.x), std::round(moving_->start.minY() + offset.y)};
    moving_->asked = Rect{origin, moving_->start.size};
    services_.windows->setPosition(moving_->window.window, origin);
    changed();
}

void DesktopWindowController::applySize() {
    sizeScheduled_ = false;
    if (!sizing_ || !pendingSize_) return;
    const Size delta = *pendingSize_;
    pendingSize_.reset();
    const Point shift = pendingShift_;
    const Rect start = sizing_->start, visible = sizing_->visible;
    const bool plain = shift == Point{0, 0};
    const Rect requested = plain ? PinchResize::frame(start, delta, visible, PinchResize::minimumSize)
                                 : PinchResize::transform(start, shift, delta, visible, PinchResize::minimumSize);
    auto& windows = *services_.windows;
    windows.setSize(sizing_->window.window, requested.size);
    // The window manager and the application have the last word on the size: place the window by
    // the size it really took.
    Size actual = requested.size;
    if (auto frame = frameOf(sizing_->window)) actual = frame->size;
    // If 500 was asked from a start width of 800 but the application stops at 640, the width delta
    // becomes -160 instead of -300, and the origin is worked out for 640. The minimum size has
    // shaped the request already, so this second calculation lowers it to 1 by 1 and follows the
    // size taken.
    const Size actualDelta{actual.width - start.width(), actual.height - start.height()};
    const Rect placed = plain ? PinchResize::frame(start, actualDelta, visible, {1, 1})
                              : PinchResize::transform(start, shift, actualDelta, visible, {1, 1});
    // Keeps the requested size, not the actual one: had the application refused to resize, the
    // actual size would match the start and answerIfUndone would take it that nothing was asked.
    sizing_->asked = Rect{placed.origin, requested.size};
    windows.setPosition(sizing_->window.window, placed.origin);
    changed();
}

std::deque<DesktopWindowController::Placed>::iterator DesktopWindowController::findPlaced(const TargetWindow& window) {
    // Drops the entries of windows that are gone or whose id now belongs to another process.
    // Erasing invalidates iterators into the deque, so none from an earlier call may be used after
    // this one.
    std::erase_if(history_, [this](const Placed& p) {
        return services_.windows->windowPid(p.window.window) != p.window.pid;
    });
    return std::find_if(history_.begin(), history_.end(), [&](const Placed& p) { return p.window == window; });
}

void DesktopWindowController::appendPlaced(Placed entry) {
    // At the limit the oldest entry gives way, and that window can then no longer be restored.
    const bool full = history_.size() >= historyLimit;
    history_.push_back(entry);
    if (full) history_.pop_front();
}

void DesktopWindowController::tile(WindowTileAction action) {
    auto window = focusedWindow(*services_.windows, services_.ownPid);
    if (!window) return unreachable();
    auto current = frameOf(*window);
    if (!current) return;
    auto it = findPlaced(*window);
    if (action == WindowTileAction::restore) {
        if (it == history_.end()) return;
        // A copy, since the entry is erased before the frame is used.
        const Rect original = it->original;
        history_.erase(it);
        setFrame(*services_.windows, window->window, original);
        changed();
        answerIfUndone(*window, *current, original);
        return;
    }
    auto visible = visibleFrame(*services_.windows, *current);
    if (!visible) return;
    auto target = frame(action, *visible, *current);
    if (!target) return;
    // Two tiles in a row keep the first original, so one restore undoes both. A window that no
    // longer matches lastSet starts a new entry from where it stands now.
    if (it != history_.end() && framesMatch(it->lastSet, *current)) {
        it->lastSet = *target;
    } else {
        if (it != history_.end()) history_.erase(it);
        appendPlaced({*window, *current, *target});
    }
    setFrame(*services_.windows, window->window, *target);
    changed();
    answerIfUndone(*window, *current, *target);
}

HelperSelectionInfo DesktopWindowController::querySelection() {
    auto& ax = *services_.accessibility;
    auto element = focusedElement(ax, *services_.windows, services_.ownPid);
    if (!element) return {};
    return selectionInfo(ax, *element, mapping);
}

HelperSelectionInfo DesktopWindowController::setSelectionEnd(HelperSelectionEnd end, double x, double y) {
    auto& ax = *services_.accessibility;
    auto element = focusedElement(ax, *services_.windows, services_.ownPid);
    if (!element) return {};
    auto range = ax.selectedRange(*element);
    if (!range) return {};
    // With no character at that point the selection stays as it is, and its current state is still
    // returned.
    if (auto index = characterIndex(ax, *element, mapping.displayPoint(x, y))) {
        const auto placed = SelectionAdjust::place(range->location, range->length, end, *index);
        ax.setSelectedRange(*element, {placed.location, placed.length});
    }
    return selectionInfo(ax, *element, mapping);
}

HelperSelectionInfo DesktopWindowController::adjustSelection(HelperSelectionEnd end, bool word, bool forward) {
    auto& ax = *services_.accessibility;
    auto element = focusedElement(ax, *services_.windows, services_.ownPid);
    if (!element) return {};
    auto range = ax.selectedRange(*element);
    auto text = accessibilityStringValue(ax, *element);
    if (!range || !text) return {};
    const auto moved = SelectionAdjust::adjust(*text, range->location, range->length, end, word, forward);
    const TextRange wanted{moved.location, moved.length};
    // Read back because an application may accept the call and yet not change the selection; any
    // other range than the wanted one gives an empty answer.
    if (!ax.setSelectedRange(*element, wanted) || ax.selectedRange(*element) != wanted) return {};
    auto info = selectionInfo(ax, *element, mapping);
    // The range was just confirmed, so the selection is reported as supported whatever
    // selectionInfo found, and location and length come from the confirmed range.
    info.supported = true;
    const auto clamp = [](std::int64_t v) {
        // A plain cast would wrap, turning -1 into 4294967295; here it becomes 0.
        return std::uint32_t(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
    };
    info.location = clamp(moved.location);
    info.length = clamp(moved.length);
    return info;
}

void DesktopWindowController::openMissionControl() {
    const auto& command = services_.overviewCommand;
    // front() on an empty vector is undefined, hence the test before it.
    auto program = command.empty() ? std::nullopt : findProgram(command.front());
    if (!program) {
        debugLog("Mission Control.app not found");
        return;
    }
    std::vector<char*> argv;
    // argv points into the strings of overviewCommand, which must stay unchanged until the spawn
    // returns. The first argument stays as configured, while the path found goes to posix_spawn
    // separately.
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message is made from that and not from
    // errno.
    const int error = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        debugLog(std::string("Mission Control: ") + std::strerror(error));
        return;
    }
    // Reap the overview program whenever it ends, so it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait, which is then repeated. The thread holds only the pid,
        // so it can outlive the controller.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace veltrik
