/*
 * Scripted replacements for a session's collaborators: the fakes for display mode, input, windows
 * and smart selection append each call to a mutex-guarded State that a test can copy or wait on
 * from its own thread. A call is recorded before its answer is given, so a test woken by the
 * record may run before the answer has arrived. Most answers are delivered inside the call on the
 * caller's thread; FakeBigUI instead posts its completions to a queue of its own. The relay fakes
 * keep their few facts in atomics or behind their own locks. The answers set by tests are plain
 * fields without a lock, so set them before another thread can make the call that reads them.
 */
#pragma once

// In-memory stand-ins for the neighbouring services, recording what the session asks of them
// and on which thread.

#include "core/dispatch/Executor.hpp"
#include "core/dispatch/SerialQueue.hpp"
#include "helper/control/BigUI.hpp"
#include "helper/control/InputInjector.hpp"
#include "helper/control/WindowController.hpp"
#include "helper/control/WindowTracker.hpp"
#include "helper/smart/SmartPlanner.hpp"
#include "helper/smart/SmartSelector.hpp"
#include "relay/RelayBridge.hpp"
#include "relay/RelayDialer.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltrik::testing {

// A little box of values guarded by one mutex, with a wait for a condition on them.
template <class T> class Guarded {
public:
    // Runs f under the lock and returns its result by value, since plain auto drops references. f
    // must not call back into the same Guarded, because the mutex is not recursive. Waiters are
    // not notified, so modifications belong in change().
    template <class F> auto with(F&& f) {
        std::lock_guard hold(mutex_);
        return f(value_);
    }
    template <class F> void change(F&& f) {
        {
            std::lock_guard hold(mutex_);
            f(value_);
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a
        // mutex still held here. All waiters are woken because each may be waiting on a different
        // predicate.
        changed_.notify_all();
    }
    T copy() {
        std::lock_guard hold(mutex_);
        return value_;
    }
    // The predicate is tested under the lock before any sleep, so a change made before the call
    // still counts. Returns false if it is still unmet after the given seconds. Like f in with(),
    // the predicate must not use this Guarded again.
    template <class P> bool waitFor(P&& predicate, double seconds = 30) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return predicate(value_); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    T value_{};
};

class FakeBigUI final : public BigUI {
public:
    struct Request {
        std::uint8_t level;
        std::string source;
    };
    struct State {
        std::vector<Request> requests;
        int restores = 0;
        std::vector<double> scheduled;
        int registrations = 0;
    };

    FakeBigUI() : queue_("quorvantel.bigui") {}

    // What the next requests answer: (level, note, changed); by default the level asked for.
    std::function<std::tuple<std::uint8_t, std::string, bool>(std::uint8_t)> answer = [](std::uint8_t level) {
        return std::tuple<std::uint8_t, std::string, bool>{level, "ok", false};
    };

    // The answer is worked out on the calling thread, but the completion runs later as a job on
    // queue_. With the default answer, request(2, ...) leads to completion(2, "ok", false).
    void request(std::uint8_t level, std::string source, Completion completion) override {
        state.change([&](State& s) { s.requests.push_back({level, source}); });
        auto [l, note, changed] = answer(level);
        // The init-captures copy the structured bindings into the job, which outlives this call's
        // locals.
        queue_.post([completion, l = l, note = note, changed = changed] { completion(l, note, changed); });
    }
    bool restore() override {
        state.change([](State& s) { ++s.restores; });
        return false;
    }
    // Nothing is run after the delay; the call is only counted and its delay noted. The count goes
    // up first, so once a test sees the delay in scheduled, pending() already includes it.
    void scheduleRestore(double delay) override {
        {
            std::lock_guard hold(lock);
            ++pendingRestore;
        }
        state.change([&](State& s) { s.scheduled.push_back(delay); });
    }
    void registerDisplayReconfiguration() override {
        state.change([](State& s) { ++s.registrations; });
    }
    std::int64_t pending() {
        std::lock_guard hold(lock);
        return pendingRestore;
    }
    // Another app changed the display mode: what the real service reports on its queue.
    void externalChange() {
        // The callback is looked up when the job runs, not when it is posted, so the one installed
        // at that moment is called; with none installed nothing happens.
        queue_.post([this] {
            if (auto callback = onExternalChange()) callback();
        });
    }

    Guarded<State> state;

private:
    SerialQueue queue_;
};

class FakeInjector final : public InputInjector {
public:
    struct State {
        std::vector<HelperInputEvent> events;
        std::vector<HelperDisplayMapping> mappings;
        int releases = 0;
    };
    void setMapping(const HelperDisplayMapping& mapping) override {
        state.change([&](State& s) { s.mappings.push_back(mapping); });
    }
    void handle(const HelperInputEvent& event) override {
        state.change([&](State& s) { s.events.push_back(event); });
    }
    void releaseAll() override {
        state.change([](State& s) { ++s.releases; });
    }
    Guarded<State> state;
};

class FakeWindowTracker final : public WindowTracker {
public:
    struct State {
        int starts = 0, stops = 0, refreshes = 0, reports = 0;
        // Turns false at the first call made off the main executor and never goes back. It is also
        // true when no call came at all, so check it together with a count.
        bool allOnMain = true;
    };
    explicit FakeWindowTracker(std::shared_ptr<Executor> main) : main_(std::move(main)) {}
    void start() override { note([](State& s) { ++s.starts; }); }
    void stop() override { note([](State& s) { ++s.stops; }); }
    void scheduleRefresh() override { note([](State& s) { ++s.refreshes; }); }
    void scheduleReport() override { note([](State& s) { ++s.reports; }); }
    Guarded<State> state;

private:
    // Shared by the four overrides: f bumps the counter under the same lock as the thread check,
    // so a reader sees both or neither.
    template <class F> void note(F f) {
        const bool onMain = main_->isCurrent();
        state.change([&](State& s) {
            s.allOnMain = s.allOnMain && onMain;
            f(s);
        });
    }
    std::shared_ptr<Executor> main_;
};

class FakeWindowController final : public WindowController {
public:
    struct State {
        std::vector<HelperWindowCommand> commands;
        bool allOnMain = true;
    };
    explicit FakeWindowController(std::shared_ptr<Executor> main) : main_(std::move(main)) {}
    // The callbacks run on the caller's thread after the state's lock is released, so they may
    // read state or send another command without deadlocking.
    void handle(const HelperWindowCommand& command) override {
        const bool onMain = main_->isCurrent();
        state.change([&](State& s) {
            s.allOnMain = s.allOnMain && onMain;
            s.commands.push_back(command);
        });
        // A selection query is answered at once with a fixed selection, provided a callback is
        // set.
        if (std::holds_alternative<HelperWindowCommand::SelectionQuery>(command.value) && onSelection)
            onSelection(HelperSelectionInfo{true, 3, 4, {}, {}});
        // Tiles are carried out, except a restore, which the fake's window manager leaves undone.
        if (const auto* tile = std::get_if<HelperWindowCommand::Tile>(&command.value)) {
            if (tile->action == WindowTileAction::restore) {
                if (onUndone) onUndone();
            } else if (onChanged) {
                onChanged();
            }
        }
    }
    Guarded<State> state;

private:
    std::shared_ptr<Executor> main_;
};

// Which executor a call ran on.
struct Places {
    std::shared_ptr<Executor> main, user, server;
    // Executors are tried in the order main, user, server, and null ones are skipped. If two roles
    // share one executor, the earlier name is reported.
    std::string where() const {
        if (main && main->isCurrent()) return "main";
        if (user && user->isCurrent()) return "user";
        if (server && server->isCurrent()) return "server";
        return "other";
    }
};

class FakePlanner final : public SmartPlanner {
public:
    struct State {
        std::vector<std::string> calls; // "plan@user", "commit@server", ...
        int withFrame = 0;              // plan and context calls that were given a frame
    };
    explicit FakePlanner(Places places) : places_(std::move(places)) {}
    // Returns the same plan whatever the command; its id 7 is the one commit() accepts.
    SmartPlan plan(const SmartVoiceCommand&, const HelperDisplayMapping&, const PixelBufferRef& frame) override {
        record("plan", frame != nullptr);
        SmartPlan plan;
        plan.id = 7;
        plan.method = SmartSelectResult::Method::ocr;
        plan.appName = "Notes";
        plan.words = {SmartPlanWord{"hello", Rect{{1, 2}, {3, 4}}}};
        return plan;
    }
    void commit(std::uint32_t id, std::int64_t start, std::int64_t end, std::shared_ptr<InputInjector>,
                std::function<void(const SmartSelectResult&)> completion) override {
        record("commit", false);
        SmartSelectResult result;
        // Only plan 7 with both offsets 0 succeeds: commit(7, 0, 0) reports ocr, while commit(7,
        // 0, 1) and commit(8, 0, 0) report none. The detail names the id in either case.
        result.method = id == 7 && start == 0 && end == 0 ? SmartSelectResult::Method::ocr : SmartSelectResult::Method::none;
        result.detail = "committed " + std::to_string(id);
        completion(result);
    }
    // An empty hint comes back as "screen", any other hint unchanged, so a test can tell which
    // hint was passed.
    std::pair<std::string, std::string> context(const std::string& hint, const PixelBufferRef& frame) override {
        record("context", frame != nullptr);
        return {hint.empty() ? "screen" : hint, "some text"};
    }
    Guarded<State> state;

private:
    void record(const std::string& what, bool frame) {
        const auto where = places_.where();
        state.change([&](State& s) {
            s.calls.push_back(what + "@" + where);
            // The bool adds 1 when a frame was given and 0 otherwise; commit always passes false.
            s.withFrame += frame;
        });
    }
    Places places_;
};

class FakeSelector final : public SmartSelector {
public:
    struct State {
        std::vector<std::string> calls;
    };
    explicit FakeSelector(Places places) : places_(std::move(places)) {}
    // Empty by default, in which case selectByOCR() reports no match.
    std::optional<SmartSelectResult> ocrAnswer;

    void select(const SmartVoiceCommand& command, const PixelBufferRef&,
                std::function<void(const SmartSelectResult&)> completion) override {
        record("select");
        SmartSelectResult result;
        result.method = SmartSelectResult::Method::accessibility;
        result.appName = "Notes";
        // The start phrase is echoed so that a result can be traced to its command.
        result.detail = command.startPhrase;
        completion(result);
    }
    std::optional<SmartSelectResult> selectByOCR(const SmartVoiceCommand&, const PixelBufferRef&) override {
        record("selectByOCR");
        return ocrAnswer;
    }
    Guarded<State> state;

private:
    void record(const std::string& what) {
        const auto where = places_.where();
        state.change([&](State& s) { s.calls.push_back(what + "@" + where); });
    }
    Places places_;
};

// Receives and sends drop their callbacks, so neither ever completes, not even after cancel().
class FakeRelayConnection final : public RelayConnection {
public:
    void receive(std::size_t, Received) override {}
    void send(Bytes, Sent) override {}
    void cancel() override { cancelled = true; }
    std::atomic<bool> cancelled{false};
};

class FakeDialer final : public RelayDialer {
public:
    // Has no default: assign it before a dial with hold unset, since calling an empty
    // std::function throws.
    std::function<Result(const RelaySessionOffer&)> answer;
    void dial(const RelaySessionOffer& offer, const RelayTrust& trust, double timeout,
              std::function<void(Result)> completion) override {
        lastTimeout = timeout;
        systemTrust = std::holds_alternative<RelayTrust::System>(trust.value);
        // A held dial does not consult answer; its offer and completion are parked until a test
        // takes them from held under heldLock.
        if (hold) {
            std::lock_guard lock(heldLock);
            held.emplace_back(offer, std::move(completion));
            return;
        }
        completion(answer(offer));
    }
    // When set, dials stay open until the test completes them.
    std::atomic<bool> hold{false};
    std::mutex heldLock;
    std::vector<std::pair<RelaySessionOffer, std::function<void(Result)>>> held;
    std::atomic<double> lastTimeout{0};
    std::atomic<bool> systemTrust{false};
};

class FakeBridge final : public RelayBridge {
public:
    FakeBridge(std::shared_ptr<RelayConnection> connection, Bytes leftover, std::uint16_t port)
        : connection(std::move(connection)), leftover(std::move(leftover)), port(port) {}
    // Must be called before close(): a callback set afterwards is stored but not run.
    void setOnClose(std::function<void()> callback) override {
        std::lock_guard hold(lock_);
        onClose_ = std::move(callback);
    }
    void start() override {}
    // Only the first call has an effect; the flag is tested and set under the lock, so concurrent
    // calls still run the callback once.
    void close() override {
        std::function<void()> callback;
        {
            std::lock_guard hold(lock_);
            if (closed_) return;
            closed_ = true;
            // Moved out under the lock and called after it is released, so the callback may call
            // back into the bridge without deadlocking.
            callback = std::move(onClose_);
        }
        // Cancelled before the callback runs, so the callback already finds the connection
        // cancelled. The connection may be null.
        if (connection) connection->cancel();
        if (callback) callback();
    }
    std::uint64_t bytesAtoB() const override { return 0; }
    std::uint64_t bytesBtoA() const override { return 0; }
    // These three are const from construction on, so they can be read from other threads without
    // lock_.
    const std::shared_ptr<RelayConnection> connection;
    const Bytes leftover;
    const std::uint16_t port;

private:
    std::mutex lock_;
    bool closed_ = false;
    std::function<void()> onClose_;
};

} // namespace veltrik::testing
