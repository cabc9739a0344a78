#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace veltrik {

// The one display-mode service of the process: switches the display into larger modes and puts
// the recorded mode back.
class BigUI {
public:
    // (level now in force, a short note for the user, whether the display mode changed)
    using Completion = std::function<void(std::uint8_t level, std::string note, bool changed)>;

    virtual ~BigUI() = default;

    // The process's instance, made on first use.
    static std::shared_ptr<BigUI> shared();

    // Non-recursive. Callers take it to add 1 to pendingRestore and to call restore().
    std::mutex lock;
    // The token of scheduled restores (under lock): adding 1 cancels every restore scheduled before.
    std::int64_t pendingRestore = 0;
    // Whether the display-change watch is registered (under lock); only the server sets it.
    bool watching = false;

    // Called on Big UI's own queue, without the lock, when another app changed the display mode.
    void setOnExternalChange(std::function<void()> callback);
    std::function<void()> onExternalChange() const;

    // Asks for a level; returns at once. The completion runs once on Big UI's queue, unless a newer
    // request supersedes this one. Takes the lock itself.
    virtual void request(std::uint8_t level, std::string source, Completion completion) = 0;
    // Puts the recorded mode back; must be called with `lock` held, after adding 1 to pendingRestore
    // in the same hold. True when the mode was switched. Runs on the caller's thread.
    virtual bool restore() = 0;
    // Adds 1 to pendingRestore and restores, holding the lock; for start-up, quit, termination and
    // the signal path, which must see the mode back before they go on.
    bool restoreNow();
    // Adds 1 to pendingRestore at once (so no restore scheduled before can follow) and restores
    // on Big UI's own queue, so that the caller's queue never waits for a mode switch. Must be called
    // without the lock. A service without a queue of its own restores at once.
    virtual void restoreSoon();
    // Restores after `delay` seconds unless pendingRestore moves on first. Takes the lock itself.
    virtual void scheduleRestore(double delay) = 0;
    // Runs `done` (on a thread of Big UI's) once the windows moved back by a restore asked for so far
    // have been put where they were, or the wait for them has ended. Never waits itself.
    virtual void whenWindowsSettled(std::function<void()> done) { done(); }
    // Registers the display-change watch; the server calls it once per process, with `lock` held.
    virtual void registerDisplayReconfiguration() = 0;

    // The Big UI log: the system log (category "BigUI") and, with the console flag, the console.
    static void log(std::string_view message);

    // "--bigui-selftest" on the display of $DISPLAY: prints its report on standard output and
    // returns the exit status (0 passed or nothing to try, 1 no display mode, 2 not switched back).
    static int selfTest();

private:
    mutable std::mutex callbackLock_;
    std::function<void()> onExternalChange_;
};

} // namespace veltrik
