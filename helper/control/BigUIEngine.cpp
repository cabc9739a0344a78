/*
 * Switches the main display into a larger mode for a requested level and brings the recorded mode
 * back. A request waits out the debounce on the serial queue, then apply plans the target from the
 * original mode, writes the record, switches and reads the result back. The record on disk
 * outlives the process, while level, applied mode and tokens live in memory under the lock.
 * Display notices lead to a delayed check that gives up the level when the mode in force is no
 * longer the applied one.
 */
#include "helper/control/BigUIEngine.hpp"

#include "core/control/BigUIPlanner.hpp"
#include "core/dispatch/SerialQueue.hpp"
#include "core/video/BigUIApplyGate.hpp"
#include "core/video/BigUIExternalChange.hpp"
#include "helper/base/SupportDirectory.hpp"
#include "helper/control/BigUIWindowKeeper.hpp"
#include "platform/desktop/DesktopSession.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace veltrik {

namespace {

std::string number(std::int64_t n) { return std::to_string(n); }

std::string size(std::int64_t width, std::int64_t height) { return number(width) + "x" + number(height); }

std::string_view caseName(BigUIApplyDecision decision) {
    switch (decision) {
    case BigUIApplyDecision::noop: return "noop";
    case BigUIApplyDecision::apply: return "apply";
    case BigUIApplyDecision::throttled: return "throttled";
    }
    return "apply";
}

// Seconds as the whole number they start with, for the log.
std::string wholeSeconds(double seconds) {
    // NaN and infinity have no integer value, and the clamp below keeps the cast inside the 64-bit
    // range; 30.9 gives "30".
    if (!std::isfinite(seconds)) return "0";
    return number(std::int64_t(std::clamp(seconds, -1e15, 1e15)));
}

std::optional<BigUIMode> byID(const std::vector<BigUIMode>& modes, std::int32_t id) {
    for (const auto& m : modes)
        if (m.id == id) return m;
    return std::nullopt;
}

constexpr std::string_view normalSize = "Normal size";

} // namespace

BigUIEngine::Environment BigUIEngine::Environment::platform() {
    Environment env;
    // The schedule function shares ownership of the queue, so the queue lives as long as some copy
    // of that function does.
    auto queue = std::make_shared<SerialQueue>("quorvantel.bigui");
    env.display = openDisplayModes();
    env.schedule = [queue](double seconds, std::function<void()> work) {
        if (seconds > 0)
            queue->postAfter(seconds, std::move(work));
        else
            queue->post(std::move(work));
    };
    env.uptime = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    env.supportFolder = [] { return supportDirectory(); };
    env.log = [](std::string_view message) { BigUI::log(message); };
    // The compositor of a Wayland session keeps its windows on its monitors itself; XWayland's
    // screen never takes a scaled mode's size, so a keeper would only wait out each pass.
    if (desktopKind() != DesktopKind::wayland)
        env.windows = std::make_shared<BigUIWindowKeeper>(std::shared_ptr<WindowSystem>(openWindowSystem()));
    return env;
}

// The engine must be owned by a shared_ptr: its queued work calls shared_from_this, which throws
// for an object made in another way.
std::shared_ptr<BigUIEngine> BigUIEngine::make(Environment environment) {
    return std::make_shared<BigUIEngine>(PrivateTag{}, std::move(environment));
}

BigUIEngine::BigUIEngine(PrivateTag, Environment environment) : env_(std::move(environment)) {}

// Only the id of the plan is used; the returned mode is the entry of `modes` with that id, and a
// plan whose id is not listed gives nothing.
std::optional<BigUIMode> BigUIEngine::modeForLevel(std::uint8_t level, const BigUIMode& base,
                                                   const std::vector<BigUIMode>& modes) {
    const auto plan = BigUIPlanner::plan(level, base, modes);
    return plan ? byID(modes, plan->id) : std::nullopt;
}

std::string BigUIEngine::looksLike(const BigUIMode& mode) {
    return "Looks like " + number(mode.width) + " \u00D7 " + number(mode.height);
}

std::uint8_t BigUIEngine::currentLevel() {
    std::lock_guard hold(lock);
    return level_;
}

std::optional<std::int32_t> BigUIEngine::appliedMode() {
    std::lock_guard hold(lock);
    return appliedModeID_;
}

std::optional<BigUIRecord> BigUIEngine::readRecord() { return BigUIRecord::read(env_.supportFolder()); }

// An empty record removes the stored one, so a later restore finds nothing to go back to.
void BigUIEngine::saveRecord(const std::optional<BigUIRecord>& record) {
    if (record)
        record->write(env_.supportFolder());
    else
        BigUIRecord::remove(env_.supportFolder());
}

// Only the newest token gets through. With level 1 asked at 0.00 s (token 1) and level 2 at 0.10 s
// (token 2), the first wakes at 0.25 s, sees 2 and ends without calling its completion; the second
// applies at 0.35 s.
void BigUIEngine::request(std::uint8_t level, std::string source, Completion completion) {
    std::int64_t token;
    {
        std::lock_guard hold(lock);
        token = ++requestToken_;
    }
    env_.log("request level " + number(level) + " from " + source + " token " + number(token));
    env_.schedule(debounce, [self = shared_from_this(), level, token, completion = std::move(completion)] {
        bool superseded;
        {
            std::lock_guard hold(self->lock);
            superseded = self->requestToken_ != token;
        }
        if (superseded) {
            self->env_.log("request token " + number(token) + " superseded");
            return;
        }
        // The token check has let go of the lock by now, which it must, since apply takes the same
        // non-recursive mutex. The completion also runs unlocked and may call the service again.
        const auto result = self->apply(level);
        if (completion) completion(result.level, result.note, result.changed);
    });
}

BigUIEngine::Result BigUIEngine::apply(std::uint8_t requested) {
    std::lock_guard hold(lock);
    // Cancels every scheduled restore up front, even when this request later ends as a noop, is
    // throttled or fails.
    ++pendingRestore;
    DisplayModes& modes = *env_.display;
    const auto display = modes.mainDisplay();
    const auto current = display ? modes.currentMode(*display) : std::nullopt;
    if (!current) return {level_, "Can't read the display mode.", false};
    const auto record = readRecord();
    // For Normal the state holds when there is no record or the display already shows the recorded
    // mode. For a level, the mode in force must be the one applied last: applied 7 and current 7
    // hold, applied 7 and current 3 do not.
    const bool inState = requested == 0 ? (!record || current->id == record->modeID)
                                        : (appliedModeID_ && *appliedModeID_ == current->id);
    // The pause between switches keeps the display from flickering between levels; undoing a
    // switch (Normal) never waits for it.
    const auto decision = BigUIApplyGate::decide(requested, level_, inState, requested == 0 ? std::nullopt : lastChange_,
                                                 env_.uptime());
    env_.log("apply " + number(requested) + " (level " + number(level_) + ", current " +
             size(current->width, current->height) + " px " + number(current->pixelWidth) + " id " +
             number(current->id) + ", applied " + (appliedModeID_ ? number(*appliedModeID_) : "-") + ", record " +
             (record ? number(record->modeID) : "-") + ") -> " + std::string(caseName(decision)));

    if (decision == BigUIApplyDecision::noop)
        return {level_, requested == 0 ? std::string(normalSize) : looksLike(*current), false};
    if (decision == BigUIApplyDecision::throttled)
        return {level_, "Display changed a moment ago; try again in a few seconds.", false};

    if (requested == 0) {
        // Meets restore's terms: the lock is held and pendingRestore went up above. A real switch
        // back also starts the pause for the next larger level.
        const bool changed = restore();
        if (changed) lastChange_ = env_.uptime();
        return {0, std::string(normalSize), changed};
    }

    const auto offered = modes.allModes(*display);
    // A record written here stands for a switch; where none follows, what was there before is put back.
    bool recorded = false;
    const auto unrecord = [&] {
        if (recorded) saveRecord(record);
    };
    std::optional<BigUIMode> base;
    // Planning starts from the recorded mode, not from an already enlarged one. If the original
    // was id 3 and level 1 switched to id 5, a request for level 2 still plans from 3 and leaves
    // the record alone.
    if (record && record->displayID == *display) base = byID(offered, record->modeID);
    if (!base) {
        // At a nonzero level the current mode may itself be an enlarged one; recording it as the
        // original would make a later restore return to the wrong mode.
        if (level_ != 0) {
            env_.log("no usable record while at level " + number(level_) + "; refusing");
            return {level_, "Can't find the original display mode; choose Normal first.", false};
        }
        base = *current;
        // Written before the switch, so that a helper killed right after it still finds its way back.
        saveRecord(BigUIRecord{*display, current->id, current->width, current->height, current->pixelWidth});
        recorded = true;
    }
    base->usable = true;
    const auto target = modeForLevel(requested, *base, offered);
    if (!target) {
        unrecord();
        return {level_, "No larger HiDPI mode for this display.", false};
    }
    // The display already shows the target, so the level is taken over without a switch, and
    // lastChange_ stays put so that no new pause begins.
    if (target->id == current->id) {
        level_ = requested;
        appliedModeID_ = target->id;
        return {requested, looksLike(*target), false};
    }
    // Must come before setMode, while the old mode is still in force. The keeper is null where the
    // environment has none, as on Wayland.
    if (env_.windows) env_.windows->beforeSwitch();
    if (!modes.setMode(*target, *display)) {
        env_.log("set refused for id " + number(target->id));
        unrecord();
        return {level_, "macOS refused the display mode (is the display asleep or mirrored?).", false};
    }
    lastChange_ = env_.uptime();
    const auto after = modes.currentMode(*display);
    if (!after || after->id != target->id)
        env_.log("set reported success but display is id " + number(after ? after->id : -1) + ", wanted " +
                 number(target->id));
    level_ = requested;
    // Keeps the mode the display really reports, since checkExternalChange compares against it. If
    // id 7 was wanted but 9 came up, 9 is stored; 7 would make the display look changed by someone
    // else. The target stands in only when reading back fails.
    appliedModeID_ = after ? after->id : target->id;
    env_.log("Big UI " + number(level_) + ": " + size(current->width, current->height) + " -> " +
             size(target->width, target->height) + " id " + number(target->id));
    if (env_.windows) {
        const auto& shown = after ? *after : *target;
        env_.windows->afterSwitch({double(shown.width), double(shown.height)});
    }
    return {requested, looksLike(*target), true};
}

// Needs the lock held by the caller. Level and applied mode are cleared first, whatever the
// outcome, while the record goes only when it is fulfilled or can't be: a display that can't be
// read or a refused switch leaves it for the next try.
bool BigUIEngine::restore() {
    level_ = 0;
    appliedModeID_.reset();
    const auto record = readRecord();
    if (!record) return false;
    DisplayModes& modes = *env_.display;
    const auto current = modes.currentMode(record->displayID);
    // A display that is asleep or gone keeps its record for a later try.
    if (!current) return false;
    // Already in the recorded mode, so the record has done its work; false tells the caller that
    // nothing was switched.
    if (current->id == record->modeID) {
        saveRecord(std::nullopt);
        return false;
    }
    const auto mode = byID(modes.allModes(record->displayID), record->modeID);
    if (!mode) {
        env_.log("restore: recorded mode " + number(record->modeID) + " not offered; dropping the record");
        saveRecord(std::nullopt);
        return false;
    }
    const bool ok = modes.setMode(*mode, record->displayID);
    if (ok) saveRecord(std::nullopt);
    // The keeper is told only after a successful switch, and gets the recorded size rather than
    // one read back.
    if (ok && env_.windows) env_.windows->afterRestore({double(record->width), double(record->height)});
    env_.log("restore to " + size(record->width, record->height) + " id " + number(record->modeID) + ": " +
             (ok ? "true" : "false"));
    return ok;
}

// The count rises on the caller's thread, the mode switch happens on the queue. The queued work
// compares no token, so unlike a scheduled restore it can't be cancelled by a later change of the
// count.
void BigUIEngine::restoreSoon() {
    {
        std::lock_guard hold(lock);
        ++pendingRestore;
    }
    env_.schedule(0, [self = shared_from_this()] {
        std::lock_guard hold(self->lock);
        self->restore();
    });
}

// The new token both cancels earlier schedules and identifies this one. If the count goes from 4
// to 5 here and a request applied meanwhile makes it 6, the work finds 6 instead of 5 and leaves
// the mode alone.
void BigUIEngine::scheduleRestore(double delay) {
    std::int64_t token;
    {
        std::lock_guard hold(lock);
        token = ++pendingRestore;
    }
    env_.log("restore in " + wholeSeconds(delay) + " s unless the iPad reconnects");
    // A weak pointer, so that a long delay doesn't keep the engine alive; if it is gone by then,
    // nothing is restored.
    std::weak_ptr<BigUIEngine> weak = weak_from_this();
    // An infinite or NaN delay becomes 0, which puts the restore next on the queue.
    env_.schedule(std::isfinite(delay) ? delay : 0, [weak, token] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard hold(self->lock);
        if (self->pendingRestore == token)
            self->restore();
        else
            self->env_.log("scheduled restore cancelled");
    });
}

void BigUIEngine::whenWindowsSettled(std::function<void()> done) {
    // After the restores already queued here, which ask the keeper for their passes.
    env_.schedule(0, [self = shared_from_this(), done = std::move(done)] {
        if (self->env_.windows) self->env_.windows->whenSettled(done);
        else done();
    });
}

// The engine owns the display through env_, so a strong pointer kept by the watch would tie the
// two into a cycle. The watch passes 0 as flags, so each of its notices leads to a check.
void BigUIEngine::registerDisplayReconfiguration() {
    std::weak_ptr<BigUIEngine> weak = weak_from_this();
    env_.display->watch([weak] {
        if (auto self = weak.lock()) self->displayReconfigured(0);
    });
}

void BigUIEngine::displayReconfigured(std::uint32_t flags) {
    constexpr std::uint32_t beginConfiguration = 1;
    if (flags & beginConfiguration) return;
    // A notice raised by the engine's own switch is harmless to the level: the check needs the
    // lock, which apply holds until appliedModeID_ is up to date.
    env_.schedule(externalCheckDelay, [self = shared_from_this()] { self->checkExternalChange(); });
}

void BigUIEngine::checkExternalChange() {
    {
        std::lock_guard hold(lock);
        DisplayModes& modes = *env_.display;
        const auto display = modes.mainDisplay();
        const auto current = display ? modes.currentMode(*display) : std::nullopt;
        if (!current) return;
        const auto applied = appliedModeID_ ? std::optional<std::uint32_t>(std::uint32_t(*appliedModeID_)) : std::nullopt;
        if (!BigUIExternalChange::detect(level_, applied, std::uint32_t(current->id))) return;
        env_.log("external change: display is " + size(current->width, current->height) + " id " +
                 number(current->id) + ", we set id " + number(*appliedModeID_) + " at level " + number(level_) +
                 "; Big UI off, no reapply, no restore");
        // The foreign mode is accepted as the new normal. Dropping the record and raising
        // pendingRestore keep a later or already scheduled restore from overriding it, and
        // lastChange_ makes the next larger level wait out the pause.
        level_ = 0;
        appliedModeID_.reset();
        lastChange_ = env_.uptime();
        ++pendingRestore;
        saveRecord(std::nullopt);
        if (env_.windows) env_.windows->forget();
    }
    // Called after the block has released the lock, so the callback may use methods that take it.
    if (auto callback = onExternalChange()) callback();
}

} // namespace veltrik
