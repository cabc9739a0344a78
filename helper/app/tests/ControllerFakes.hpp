/*
 * Runs a HelperController on scripted surroundings with a clock moved by hand, so that tests can
 * compare exact sequences of events. ControllerRig builds the fakes, and its services() hands them
 * over with callbacks that write to one shared EventLog; a test sets the rig's fields to choose
 * failures and calls the fakes to play the server, the presence client or the user. Work posted to
 * ManualMainThread waits for drain() or advance(), while background work runs inline, so the
 * test's own thread decides what happens when. The pairing listener is the exception: it is a real
 * HelperPairingServer. QueueMainThread is the main thread for tests that need real time and a
 * separate thread.
 */
#pragma once

#include "core/dispatch/SerialQueue.hpp"
#include "core/dispatch/WorkerPool.hpp"
#include "core/transport/HelperPairingServer.hpp"
#include "helper/app/ControllerServices.hpp"
#include "helper/app/HelperController.hpp"
#include "helper/base/UserDefaults.hpp"
#include "helper/control/BigUI.hpp"
#include "platform/secrets/MemorySecretStore.hpp"
#include "platform/secrets/tests/TempDirectory.hpp"
#include "relay/MacPresenceClient.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace veltrik::testing {

// What the fakes saw, in order, from any thread.
class EventLog {
public:
    void add(std::string event) {
        std::lock_guard hold(lock_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard hold(lock_);
        return events_;
    }
    // Matches by prefix: "prompt " counts the prompts for both permissions, and "makePresence"
    // counts "makePresence register" too.
    std::size_t count(std::string_view prefix) const {
        std::lock_guard hold(lock_);
        return std::size_t(std::count_if(events_.begin(), events_.end(),
                                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }
    // Compares whole events, so "makePresence" is not found where only "makePresence register" was
    // logged.
    bool contains(std::string_view event) const {
        std::lock_guard hold(lock_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    void clear() {
        std::lock_guard hold(lock_);
        events_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
};

// The main thread driven by the test: a manual clock for the timers; posted work runs when the
// test drains it (posts may come from any thread).
class ManualMainThread final : public MainThread {
public:
    // Notifies after the lock is released, so a thread woken in drainUntil() does not run into a
    // lock still held here.
    bool post(std::function<void()> work) override {
        {
            std::lock_guard hold(lock_);
            posted_.push_back(std::move(work));
        }
        wake_.notify_all();
        return true;
    }
    bool isCurrent() const override { return std::this_thread::get_id() == owner_; }
    // Timers count from the manual clock and run only in advance(); drain() alone never fires
    // them, not even with a delay of 0.
    std::shared_ptr<MainTimer> after(double seconds, std::function<void()> work) override {
        return add(seconds, 0, std::move(work));
    }
    std::shared_ptr<MainTimer> every(double seconds, std::function<void()> work) override {
        // Counts the repeating timers ever made, cancelled ones included, so a test can tell that
        // a second start() added none.
        ++repeatingTimers;
        return add(seconds, seconds, std::move(work));
    }
    // Wall time and timers share one clock: after advance(90) a start of 15:27:00 reads 15:28:30.
    std::chrono::system_clock::time_point now() const override {
        return wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(clock_));
    }

    // Runs posted work until none is left.
    void drain() {
        // Work posted by the work being run is taken in the same call, so a chain of posts is
        // finished when this returns.
        while (true) {
            std::function<void()> work;
            {
                std::lock_guard hold(lock_);
                if (posted_.empty()) return;
                // Moved out and run after the lock is released: the work may call post() itself,
                // which would deadlock if lock_ were still held.
                work = std::move(posted_.front());
                posted_.pop_front();
            }
            work();
        }
    }
    // Moves the clock on, running the timers that fall due in order.
    void advance(double seconds) {
        // The end is fixed before anything runs. Work already posted goes first because it may set
        // timers that fall due within this advance.
        const double target = clock_ + seconds;
        drain();
        while (true) {
            // Equal times go by order of creation, so two 0.5 s timers set at the same moment run
            // in the order they were set. The search starts anew on every round because the work
            // may have added timers.
            auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
                return a->due < b->due || (a->due == b->due && a->order < b->order);
            });
            if (next == timers_.end() || (*next)->due > target) break;
            auto timer = *next;
            // The clock stands at the timer's own time while its work runs, so now() and new
            // timers count from there. The max keeps it from going back for a timer set with a
            // negative delay.
            clock_ = std::max(clock_, timer->due);
            // Done before the work runs: the work may add timers, which can reallocate the vector
            // and invalidate `next`, while the copied pointer keeps this timer alive. The period
            // is added to the due time, so every(2) set at 0 runs at 2 and 4 during advance(5) and
            // is next due at 6.
            if (timer->interval > 0)
                timer->due += timer->interval;
            else
                timers_.erase(next);
            // Cancelling takes effect here, when the timer's turn comes. A cancelled repeating
            // timer stays in the list and is moved forward without running.
            if (!timer->cancelled) timer->work();
            drain();
        }
        clock_ = target;
        drain();
    }
    // Drains until the condition holds, waiting for posts from other threads; false on time-out.
    bool drainUntil(const std::function<bool()>& condition, double realSeconds = 20) {
        // Waits in real time and leaves the manual clock alone, so no timer runs here. The
        // condition is tested at least once, after a drain, even with a limit of 0.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
        while (true) {
            drain();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::unique_lock hold(lock_);
            // The predicate looks at the queue under the lock, so a post made between drain() and
            // this wait is not slept through. The 10 ms limit also catches a condition that
            // becomes true without a post.
            wake_.wait_for(hold, std::chrono::milliseconds(10), [&] { return !posted_.empty(); });
        }
    }
    double clock() const { return clock_; }

    // A whole minute, so that texts showing minutes stay the same during the first 60 s; pairing
    // opened at the start for 15 minutes reads 3:42 PM.
    std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::from_time_t(1766158020);
    int repeatingTimers = 0;

private:
    struct Timed final : MainTimer {
        double due = 0, interval = 0;
        std::uint64_t order = 0;
        std::function<void()> work;
        bool cancelled = false;
        void cancel() override { cancelled = true; }
    };
    // The list keeps its own reference, so a timer still runs when the caller drops the returned
    // pointer; only cancel() stops it.
    std::shared_ptr<MainTimer> add(double seconds, double interval, std::function<void()> work) {
        auto timer = std::make_shared<Timed>();
        timer->due = clock_ + seconds;
        timer->interval = interval;
        timer->order = nextOrder_++;
        timer->work = std::move(work);
        timers_.push_back(timer);
        return timer;
    }

    // Guards posted_ alone. The timers and the clock have no lock, so after(), every(), now() and
    // advance() belong to the test's thread.
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::shared_ptr<Timed>> timers_;
    double clock_ = 0;
    std::uint64_t nextOrder_ = 0;
    const std::thread::id owner_ = std::this_thread::get_id();
};

// Runs work at once on the calling thread.
class InlineExecutor final : public Executor {
public:
    // The work is finished before post() returns, so its events stand in the log at the point
    // where it was handed over.
    bool post(std::function<void()> work) override {
        work();
        return true;
    }
    bool isCurrent() const override { return true; }
};

// Opens no socket. The test reads what the controller passed in, and calls `callbacks` to report a
// status or a listener failure.
class FakeServer final : public ControllerServer {
public:
    FakeServer(std::shared_ptr<EventLog> log, std::optional<NetworkError> failure, std::uint16_t bound)
        : log_(std::move(log)), failure_(std::move(failure)), bound_(bound) {}
    void setCallbacks(Callbacks c) override { callbacks = std::move(c); }
    void setTailscaleInfo(const TailscaleInfo& info) override { tailscale = info; }
    void setPermissions(const HelperPermissionState& state) override {
        permissions.push_back(state);
        log_->add("server.setPermissions");
    }
    std::uint16_t start(std::uint16_t port, bool advertise) override {
        // Logged before the failure is thrown, so an attempt to listen shows in the log even when
        // it fails.
        log_->add("server.start " + std::to_string(port) + (advertise ? " advertised" : ""));
        if (failure_) throw *failure_;
        // A bound port of 0 means the test chose none: the requested port comes back, so start(0)
        // on a default rig reports port 0.
        return bound_ ? bound_ : port;
    }
    void stop() override {
        ++stops;
        log_->add("server.stop");
    }
    std::optional<std::uint16_t> tailscaleRelayPort() const override { return relayPort; }
    std::optional<std::string> relayProblem() const override { return relayProblemText; }
    void bridgeCloudSession(const RelaySessionOffer& offer) override { log_->add("server.bridge " + offer.sid); }

    Callbacks callbacks;
    TailscaleInfo tailscale;
    std::vector<HelperPermissionState> permissions;
    std::optional<std::string> relayProblemText;
    std::optional<std::uint16_t> relayPort;
    int stops = 0;

private:
    std::shared_ptr<EventLog> log_;
    std::optional<NetworkError> failure_;
    std::uint16_t bound_;
};

class FakeBigUI final : public BigUI {
public:
    explicit FakeBigUI(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    void request(std::uint8_t, std::string, Completion) override {}
    // A call without the lock is logged with a longer text, which makes a comparison with plain
    // "bigui.restore" fail.
    bool restore() override {
        // Must be called with the lock held.
        const bool held = !lock.try_lock();
        if (!held) lock.unlock();
        log_->add(std::string("bigui.restore") + (held ? "" : " WITHOUT LOCK"));
        return restoreChanges;
    }
    void scheduleRestore(double) override {}
    void registerDisplayReconfiguration() override {}
    bool restoreChanges = false;

private:
    std::shared_ptr<EventLog> log_;
};

// The answers are plain fields that a test changes between refreshes. Prompts and opened panes are
// only logged and grant nothing.
class FakeProbe final : public PermissionProbe {
public:
    explicit FakeProbe(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    bool screenRecording() override { return sr; }
    bool accessibility() override { return ax; }
    std::optional<std::string> screenProblem() override { return problem; }
    void requestScreenRecording() override { log_->add("prompt screenRecording"); }
    void promptAccessibility() override { log_->add("prompt accessibility"); }
    void openSettings(std::string_view url) override { log_->add("open " + std::string(url)); }
    // The user's stop on the desktop, as the Wayland probe reports it: held until shared again.
    bool screenSharingStopped() override { return stopped; }
    void shareScreenAgain() override {
        // Does nothing unless sharing was stopped, so "share again" appears once for each stop,
        // however often it is asked for.
        if (!std::exchange(stopped, false)) return;
        log_->add("share again");
        sr = ax = true;
        problem.reset();
    }
    bool sr = true, ax = true, stopped = false;
    std::optional<std::string> problem;

private:
    std::shared_ptr<EventLog> log_;
};

class FakeLoginItem final : public LoginItem {
public:
    bool enabled() override { return on; }
    std::optional<std::string> setEnabled(bool value) override {
        if (failure) return failure;
        // With needsApproval the call succeeds but the item stays off, so a caller learns the real
        // state only from enabled().
        on = value && !needsApproval;
        return std::nullopt;
    }
    bool on = false;
    bool needsApproval = false;
    std::optional<std::string> failure;
};

class FakePresence final : public PresenceClient {
public:
    explicit FakePresence(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    void start() override { log_->add("presence.start"); }
    // Says its goodbye at once unless told to hold it.
    void stop(std::function<void()> closed) override {
        log_->add("presence.stop");
        // Holding the callback lets a test decide when, or whether, the close is answered, and
        // also answer it twice.
        if (holdsClose) pendingClose = std::move(closed);
        else if (closed) closed();
    }
    bool holdsClose = false;
    std::function<void()> pendingClose;

private:
    std::shared_ptr<EventLog> log_;
};

// A controller on fakes, with the support and settings folders in a fresh temporary folder and
// the clock at 15:27 UTC.
struct ControllerRig {
    // The order of the members matters: they are initialised from top to bottom, the environment
    // and the settings path need the folder, and the fakes need the log.
    test::TempDirectory tmp;
    test::EnvironmentGuard data{"XDG_DATA_HOME", (tmp.path() / "data").string()};
    test::EnvironmentGuard zone{"TZ", "UTC"};
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<ManualMainThread> main = std::make_shared<ManualMainThread>();
    std::shared_ptr<FakeBigUI> bigUI = std::make_shared<FakeBigUI>(log);
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>(log);
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(tmp.path() / "config" / "defaults.json");
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    // One entry for each server made, the newest last. A stopped server stays in the list, so a
    // test can still play its late callbacks.
    std::vector<std::shared_ptr<FakeServer>> servers;
    // Read when a server is made, as is boundPort, so a test may still set either between make()
    // and start().
    std::optional<NetworkError> listenFailure;
    std::uint16_t boundPort = 0;
    std::optional<std::string> launchFailure;
    bool presenceAvailable = false;
    std::function<void(std::shared_ptr<FakePresence>)> wrapPresence; // sees each presence client made
    std::string lastRid;
    std::vector<std::string> permissionLines, consoleLines;
    int windowsShown = 0;

    // The callbacks hold a plain pointer to the rig, so the rig must outlive the controllers built
    // from it. Repeated calls hand out the same settings, secrets and log, which lets a second
    // controller play the next run of the program.
    ControllerServices services() {
        ControllerServices s;
        s.main = main;
        s.background = std::make_shared<InlineExecutor>();
        s.bigUI = bigUI;
        s.permissions = probe;
        s.loginItem = loginItem;
        s.defaults = defaults;
        s.secrets = secrets;
        s.macName = "Test Mac";
        s.appVersion = "42";
        s.makeServer = [this](const HelperIdentity&, const HelperOptions&, const std::string&) {
            log->add("makeServer");
            auto server = std::make_shared<FakeServer>(log, listenFailure, boundPort);
            servers.push_back(server);
            return server;
        };
        s.makePairingServer = [this](const std::string& code, const HelperIdentity& identity, const std::string& mac) {
            log->add("makePairingServer");
            // A real pairing server: opening pairing binds a real port, so tests that check its
            // outcome choose the port with care.
            return HelperPairingServer::make(code, identity.key, identity.helperID, mac);
        };
        s.makePresence = [this](const RelayKeys& keys, bool needsRegistration) -> std::shared_ptr<PresenceClient> {
            log->add(std::string("makePresence") + (needsRegistration ? " register" : ""));
            lastRid = keys.rid();
            if (!presenceAvailable) return nullptr;
            auto presence = std::make_shared<FakePresence>(log);
            if (wrapPresence) wrapPresence(presence);
            return presence;
        };
        s.launch = [this](const std::string& path, const std::vector<std::string>& arguments) {
            std::string line = "launch " + path;
            for (const auto& a : arguments) line += " " + a;
            log->add(line);
            return launchFailure;
        };
        s.executablePath = "/opt/veltrik/veltrik-helper";
        s.relaunchArguments = {"--relaunch-wait"};
        s.terminate = [this] { log->add("terminate"); };
        s.showWindow = [this] {
            ++windowsShown;
            log->add("showWindow");
        };
        s.observeNotifications = [this](const std::shared_ptr<HelperController>&) { log->add("observeNotifications"); };
        s.runSelfTest = [this](std::function<void()> done) {
            log->add("selfTest");
            // Kept until the test calls it, so the self test counts as running for as long as the
            // test wants.
            pendingSelfTest = std::move(done);
        };
        s.debugLog = [this](std::string_view line) {
            consoleLines.emplace_back(line);
            log->add("console " + std::string(line));
        };
        s.permissionsLog = [this](std::string_view line) {
            permissionLines.emplace_back(line);
            log->add("permissions " + std::string(line));
        };
        return s;
    }

    std::shared_ptr<HelperController> make(HelperOptions options = {}) {
        auto controller = HelperController::make(services(), std::move(options));
        return controller;
    }

    std::filesystem::path supportFile(const std::string& name) const { return tmp.path() / "data" / "VeltrikHelper" / name; }

    // Devices paired by an earlier run, whose key the store still holds.
    HelperIdentity pairedBefore(const std::vector<std::string>& names) {
        // Has to come before make(), because the controller reads the list and the key while it is
        // built. A list whose key the store does not hold is emptied there.
        defaults->set("pairedDevices", names);
        const HelperIdentity identity = HelperIdentity::make();
        secrets->setItem(HelperIdentity::account, {std::string(HelperIdentity::label), *identity.json()});
        return identity;
    }

    std::function<void()> pendingSelfTest;
};

// A file that cannot be opened gives an empty string, so a comparison fails with its own message
// and nothing is thrown.
inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A newline ends a line and begins no further one: "a\n" is one line, "a\n\nb" is three with an
// empty one in the middle, and an empty text has none. A status file of eight lines ending in a
// newline therefore counts eight.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace veltrik::testing

namespace veltrik::testing {

// A real-time main thread: a serial queue standing for the main thread.
class QueueMainThread final : public MainThread {
public:
    QueueMainThread() : queue_(std::make_shared<SerialQueue>("main")) {}
    ~QueueMainThread() override { queue_->stop(); }
    bool post(std::function<void()> work) override { return queue_->post(std::move(work)); }
    bool isCurrent() const override { return queue_->isCurrent(); }
    std::shared_ptr<MainTimer> after(double seconds, std::function<void()> work) override {
        return std::make_shared<QueueTimer>(queue_->postAfter(seconds, std::move(work)));
    }
    std::shared_ptr<MainTimer> every(double seconds, std::function<void()> work) override {
        return std::make_shared<QueueTimer>(queue_->every(seconds, std::move(work)));
    }
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }

    // Runs work on the main thread and returns its result.
    template <class F> auto sync(F work) {
        using R = decltype(work());
        if constexpr (std::is_void_v<R>) {
            queue_->runSync(work);
        } else {
            std::optional<R> result;
            queue_->runSync([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }
    // Polls a condition on the main thread until it holds; false on time-out.
    bool waitFor(const std::function<bool()>& condition, double seconds = 20) {
        // The condition runs on the queue, so it may read main-thread state without a lock, while
        // the pauses are spent on the caller's thread. With 0 seconds the result is false without
        // a look at the condition.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < giveUp) {
            if (sync(condition)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    struct QueueTimer final : MainTimer {
        explicit QueueTimer(Timer timer) : timer(std::move(timer)) {}
        void cancel() override { timer.cancel(); }
        Timer timer;
    };
    std::shared_ptr<SerialQueue> queue_;
};

} // namespace veltrik::testing
