/*
 * Runs a HelperServer inside the test process and records what it asks of its services. A test
 * sets the plain fields first, then calls start(), which builds the service callbacks, makes the
 * server and keeps its port; controller() then connects a client to that port with the server's
 * own key. The callbacks write into one guarded record, which the test copies or waits on. Console
 * text is caught separately through global state, and eventually() polls for what none of these
 * report.
 */
#pragma once

// One helper server with the project's own pieces where they run here (TLS, the encoder, the
// test pattern) and fakes for the rest, plus ways to watch it.

#include "core/dispatch/SerialQueue.hpp"
#include "core/dispatch/WorkerPool.hpp"
#include "core/transport/HelperPairing.hpp"
#include "helper/base/Console.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "helper/base/HelperOptions.hpp"
#include "helper/server/HelperServer.hpp"
#include "helper/server/StreamingServices.hpp"
#include "helper/server/SyntheticSource.hpp"
#include "helper/server/tests/ServiceFakes.hpp"
#include "helper/server/tests/StreamFakes.hpp"
#include "helper/server/tests/TestController.hpp"
#include "platform/log/SystemLog.hpp"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace veltrik::testing {

// Console lines, caught in a file that the test reads back.
class ConsoleCapture {
public:
    // Console logging is global state, so captures must not overlap: the first to go would switch
    // logging off for the other as well.
    ConsoleCapture() : file_(std::tmpfile()) {
        consoleLogging = true;
        setConsoleStream(file_);
    }
    ~ConsoleCapture() {
        // The stream is withdrawn before fclose, so that a later console line can't be written to
        // a closed FILE.
        setConsoleStream(nullptr);
        consoleLogging = false;
        std::fclose(file_);
    }
    std::string text() const {
        // Opening the descriptor's /proc entry gives a second open file with its own offset,
        // starting at 0. Reading through fileno(file_) itself would move the offset that the
        // writer uses. Output still in the stdio buffer is not seen until it is flushed. If the
        // open fails, the result is an empty string.
        const int fd = ::open(("/proc/self/fd/" + std::to_string(fileno(file_))).c_str(), O_RDONLY);
        std::string out;
        char buffer[4096];
        // Ends at end of file (0) or on an error (-1), and keeps what was read up to then.
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
        if (fd >= 0) ::close(fd);
        return out;
    }
    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }
    std::size_t count(const std::string& line) const {
        const auto all = text();
        std::size_t n = 0;
        // The search moves on by one character after a hit, so overlapping hits count too: "aa" is
        // found twice in "aaa".
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
        return n;
    }

private:
    std::FILE* file_;
};

struct Harness {
    // Here real concerns the test pattern alone: makeSource gives a FakeSource for the screen
    // under both settings, unless a test replaces that service.
    enum class Sources { real, fake };
    // fakeHeld differs from fake in one flag handed to FakeEncoder, false instead of true.
    enum class Encoders { real, fake, fakeHeld };

    // What the services do; set before start().
    Sources sources = Sources::real;
    Encoders encoders = Encoders::real;
    // Goes to fake screen sources; fake synthetic ones are made with Start::succeed whatever this
    // says.
    FakeSource::Start screenStart = FakeSource::Start::fail;
    std::set<HelperVideoCodec> failingCodecs;
    // Size of each fake encoder output (a name tag when 0).
    std::size_t fakeOutputBytes = 0;
    // Atomic because a test may flip it while the server runs; the service reads it afresh on each
    // call.
    std::atomic<bool> captureAllowed{false};
    std::atomic<bool> accessibility{true};
    // The main display; set it through setDisplay once the server runs.
    DisplayDescription display{{0, 0}, {640, 360}, {640, 360}};
    std::mutex displayLock;
    // describeDisplay takes the same lock, so the server can't read a half-written description.
    void setDisplay(const DisplayDescription& d) {
        std::lock_guard hold(displayLock);
        display = d;
    }
    // Delays armed by the session are shortened by these factors.
    std::map<SessionDelay, double> delayScale{
        {SessionDelay::captureRetry, 0.01}, {SessionDelay::bigUIRestart, 1.0}, {SessionDelay::byeDeadline, 1.0}};
    HelperOptions options;
    // Makes the sessions' injectors when set, in place of recording fakes.
    std::function<std::shared_ptr<InputInjector>()> injector;
    // Changes the services last, for tests that bring their own (a real display, a real Big UI).
    std::function<void(StreamingServices&)> adjust;

    std::shared_ptr<SerialQueue> main = std::make_shared<SerialQueue>("test.main");
    std::shared_ptr<WorkerPool> user = std::make_shared<WorkerPool>("test.user", 2);
    std::shared_ptr<FakeBigUI> bigUI = std::make_shared<FakeBigUI>();
    std::shared_ptr<MemorySystemLog> systemLog = std::make_shared<MemorySystemLog>();
    HelperIdentity identity{"0A1B2C3D-0000-4000-8000-00000000TEST", HelperPairing::makeKey()};

    // What the services made and what the server reported, in order of arrival. The shared
    // pointers keep the fakes alive for the test after the server has dropped them.
    struct Made {
        std::vector<std::shared_ptr<FakeSource>> sources;
        std::vector<std::string> sourceKinds;
        std::vector<std::shared_ptr<FakeEncoder>> encoders;
        std::vector<std::tuple<HelperVideoCodec, int, int, int, int>> encoderSettings;
        std::vector<std::shared_ptr<FakeInjector>> injectors;
        std::vector<std::shared_ptr<FakeWindowTracker>> trackers;
        std::vector<std::shared_ptr<FakeWindowController>> controllers;
        std::vector<std::shared_ptr<FakePlanner>> planners;
        std::vector<std::pair<SessionDelay, double>> delays;
        std::vector<HelperServer::Status> statuses;
        std::vector<bool> captureResults;
        std::vector<HelperPermissionAction> actions;
        std::vector<NetworkError> listenerFailures;
        bool listenerFailureOffQueue = false;
    };
    Guarded<Made> made;
    // Null until services() has run, which start() does.
    std::shared_ptr<FakeSelector> selector;
    std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
    // When set, offers are dialled for real and bridged by the relay client's own bridge.
    std::shared_ptr<RelayDialer> relayDialer;

    std::shared_ptr<HelperServer> server;
    std::uint16_t port = 0;

    Harness() { setSystemLog(systemLog); }
    // The callbacks capture this harness, so the queues stop and the server goes here, while the
    // members they use still exist.
    ~Harness() {
        if (server) {
            server->stop();
            // Let the session's end, close and main-thread teardown run before anything goes.
            for (int i = 0; i < 3; ++i) {
                // An empty runSync on a serial queue returns once the work posted before it has
                // run. Teardown can hop between the two queues, hence the rounds: work that goes
                // from the server's queue to main and back is finished in the second.
                server->queue()->runSync([] {});
                main->runSync([] {});
            }
        }
        // No callback reaches the harness after this.
        main->stop();
        user->stop();
        server.reset();
        setSystemLog(nullptr);
    }

    // The server's queue is null before the server exists, so the result depends on when this is
    // called.
    Places places() const { return Places{main, user, server ? server->queue() : nullptr}; }

    StreamingServices services() {
        StreamingServices s;
        s.main = main;
        s.userInitiated = user;
        s.bigUI = bigUI;
        s.describeDisplay = [this] {
            std::lock_guard hold(displayLock);
            return std::optional<DisplayDescription>(display);
        };
        s.screenCaptureAllowed = [this] { return captureAllowed.load(); };
        s.accessibilityTrusted = [this] { return accessibility.load(); };
        s.makeSource = [this](bool screen) -> std::shared_ptr<FrameSource> {
            // Recorded for real sources too, while made.sources holds fakes alone, so the indexes
            // can differ: with Sources::real, a synthetic source followed by a screen one gives
            // two kinds, but the screen source is sources[0].
            made.change([&](Made& m) { m.sourceKinds.push_back(screen ? "screen" : "synthetic"); });
            if (!screen && sources == Sources::real) return std::make_shared<SyntheticSource>();
            auto source = std::make_shared<FakeSource>(screen ? "screen" : "synthetic",
                                                       screen ? screenStart : FakeSource::Start::succeed);
            made.change([&](Made& m) { m.sources.push_back(source); });
            return source;
        };
        s.makeEncoder = [this](HelperVideoCodec codec, int w, int h, int bitrate,
                               int fps) -> std::shared_ptr<StreamEncoder> {
            // Recorded before the codec can fail, so a test also sees the attempts that threw.
            made.change([&](Made& m) { m.encoderSettings.emplace_back(codec, w, h, bitrate, fps); });
            if (failingCodecs.count(codec)) throw std::runtime_error("no encoder for " + std::string(caseName(codec)));
            if (encoders == Encoders::real) return StreamEncoder::make(codec, w, h, bitrate, fps);
            // Names count from 1 and indexes from 0: the first fake is "enc1" and encoder(0)
            // returns it.
            auto encoder = std::make_shared<FakeEncoder>("enc" + std::to_string(made.copy().encoders.size() + 1),
                                                         codec, w, h, bitrate, fps, encoders == Encoders::fake,
                                                         fakeOutputBytes);
            made.change([&](Made& m) { m.encoders.push_back(encoder); });
            return encoder;
        };
        s.makeInjector = [this]() -> std::shared_ptr<InputInjector> {
            // An injector from the test's own maker is not added to made.injectors.
            if (this->injector) return this->injector();
            auto injector = std::make_shared<FakeInjector>();
            made.change([&](Made& m) { m.injectors.push_back(injector); });
            return injector;
        };
        s.makeCursorMonitor = [] { return std::shared_ptr<CursorMonitor>(); };
        s.makeWindowTracker = [this] {
            auto tracker = std::make_shared<FakeWindowTracker>(main);
            made.change([&](Made& m) { m.trackers.push_back(tracker); });
            return tracker;
        };
        s.makeWindowController = [this] {
            auto controller = std::make_shared<FakeWindowController>(main);
            made.change([&](Made& m) { m.controllers.push_back(controller); });
            return controller;
        };
        s.makePlanner = [this] {
            auto planner = std::make_shared<FakePlanner>(places());
            made.change([&](Made& m) { m.planners.push_back(planner); });
            return planner;
        };
        // The server is not made yet, so its queue is passed as null; planners call places()
        // later, when they are created.
        selector = std::make_shared<FakeSelector>(Places{main, user, nullptr});
        s.selector = selector;
        s.dialer = dialer;
        s.makeBridge = [](std::shared_ptr<RelayConnection> c, Bytes leftover, std::uint16_t port) {
            return std::make_shared<FakeBridge>(std::move(c), std::move(leftover), port);
        };
        // Dialer and bridge are replaced as a pair, because a connection dialled for real needs
        // the real bridge. The fake dialer is then left out.
        if (relayDialer) {
            s.dialer = relayDialer;
            s.makeBridge = [](std::shared_ptr<RelayConnection> c, Bytes leftover, std::uint16_t port) {
                return RelayBridge::make(std::move(c), std::move(leftover), port);
            };
        }
        s.schedule = [this](SerialQueue& queue, double seconds, SessionDelay what, std::function<void()> work) {
            // The delay is recorded as the session asked for it, before scaling: a captureRetry of
            // 2 s is logged as 2 and posted after 0.02 s. A kind missing from delayScale would get
            // the factor 0 and run without delay.
            made.change([&](Made& m) { m.delays.emplace_back(what, seconds); });
            return queue.postAfter(seconds * delayScale[what], std::move(work));
        };
        if (adjust) adjust(s);
        return s;
    }

    // Changes the services before the server is made (to put real pieces in place of fakes).
    std::function<void(StreamingServices&)> adjustServices;

    void start(bool injectInput = true, bool advertise = false) {
        auto s = services();
        // Runs after adjust, so its choice wins where both set the same service.
        if (adjustServices) adjustServices(s);
        server = HelperServer::make(identity, options, "Test Mac", std::move(s));
        server->injectInput = injectInput;
        // The handlers are set before server->start(), so that an early status or failure is
        // recorded.
        server->onStatus = [this](const HelperServer::Status& status) {
            made.change([&](Made& m) { m.statuses.push_back(status); });
        };
        server->onCaptureResult = [this](bool ok) { made.change([&](Made& m) { m.captureResults.push_back(ok); }); };
        server->onPermissionAction = [this](HelperPermissionAction action) {
            made.change([&](Made& m) { m.actions.push_back(action); });
        };
        server->onListenerFailure = [this](const NetworkError& error) {
            // Asked on the calling thread, before the record is touched. The flag is sticky: one
            // call off the server's queue leaves it true.
            const bool onQueue = server->queue()->isCurrent();
            made.change([&](Made& m) {
                m.listenerFailures.push_back(error);
                m.listenerFailureOffQueue |= !onQueue;
            });
        };
        port = server->start(0, advertise);
    }

    std::unique_ptr<TestController> controller(std::optional<HelperClientHello> hello = TestController::defaultHello(),
                                               bool decode = true, std::uint16_t atPort = 0) {
        TestController::Options o;
        // 0 means the port that start() stored, so start() has to come first unless a port is
        // given.
        o.port = atPort ? atPort : port;
        o.key = identity.key;
        o.hello = std::move(hello);
        // Fake encoder output is not real video, so decoding is switched off for it even when the
        // caller asks.
        o.decode = decode && encoders == Encoders::real;
        auto c = std::make_unique<TestController>(std::move(o));
        c->connect();
        return c;
    }

    // Waits for a condition on what the services saw.
    bool waitMade(const std::function<bool(const Made&)>& predicate, double seconds = 60) {
        return made.waitFor([&](const Made& m) { return predicate(m); }, seconds);
    }
    bool permissionsLogged(const std::string& message) {
        for (const auto& e : systemLog->entries())
            if (e.category == "Permissions" && e.message == message) return true;
        return false;
    }
    // Throws std::out_of_range if that encoder has not been made yet, so wait for it with waitMade
    // first.
    std::shared_ptr<FakeEncoder> encoder(std::size_t i) { return made.copy().encoders.at(i); }
    std::shared_ptr<FakeSource> source(std::size_t i) { return made.copy().sources.at(i); }
};

// Polls a condition that no callback signals.
template <class P> bool eventually(P&& predicate, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check, for a condition that came true during the final sleep; with 0 seconds it is
    // the sole check.
    return predicate();
}

} // namespace veltrik::testing
