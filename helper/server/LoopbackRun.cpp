/*
 * Runs the loopback test from start to finish and turns its outcome into the process's exit
 * status. launch() serves the calling thread as the main loop and puts run() on a second thread.
 * There, callbacks on the client's queue fill a shared Results while run() itself sleeps, pings
 * and flips the measuring flag, both sides taking the Results lock. The main loop is stopped only
 * after run() returns, so it still serves while the session is being released.
 */
#include "core/dispatch/MainLoop.hpp"
#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/base/HostClock.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperTLS.hpp"
#include "core/video/HelperVideoDecoder.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "helper/server/ClientSession.hpp"
#include "helper/server/HelperServer.hpp"
#include "helper/server/LoopbackTest.hpp"
#include "helper/server/StreamingServices.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

namespace veltrik::LoopbackTest {

namespace {

using namespace std::chrono_literals;

constexpr auto warmUp = 1500ms;
constexpr auto pingInterval = 500ms;
// How long the end of the run waits for the server's session to let go of its capture, encoder
// and monitors before it reports anyway.
constexpr double teardownLimit = 10.0;

// One stdio lock covers both the write and the flush, so another thread's output cannot split a
// multi-line report; the unlocked calls are valid only while it is held.
void print(std::string_view text) {
    flockfile(stdout);
    fwrite_unlocked(text.data(), 1, text.size(), stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

// Waits, within a bound, until nothing holds the session any more.
void awaitRelease(const std::weak_ptr<ClientSession>& session) {
    const double deadline = HostClock::now() + teardownLimit;
    while (!session.expired() && HostClock::now() < deadline) std::this_thread::sleep_for(5ms);
}

} // namespace

void sendHello(HelperConnection& connection, const HelperOptions& options) {
    connection.send(HelperMessage{HelperMessage::ClientHello{clientHello(options)}});
}

int run(const HelperOptions& options, const std::shared_ptr<Executor>& main) {
    // The server's identity and the client's session PSK below both come from this one key; with
    // differing keys the TLS handshake would fail.
    const SecretBytes key = HelperPairing::makeKey();
    auto server = HelperServer::make(HelperIdentity{"loopback", key}, options, macName(), StreamingServices::platform(main));
    server->injectInput = false;

    std::uint16_t port = 0;
    try {
        port = server->start(0, false);
    } catch (const std::exception& e) {
        print(std::string("LOOPBACK FAIL listener: ") + e.what() + "\n");
        server->stop();
        return 1;
    } catch (...) {
        print("LOOPBACK FAIL listener: unknown error\n");
        server->stop();
        return 1;
    }

    auto results = std::make_shared<Results>();
    auto decoder = std::make_shared<HelperVideoDecoder>();
    auto queue = std::make_shared<SerialQueue>("loopback.client");
    auto connection = HelperConnection::make(
        "127.0.0.1", port, HelperTLS::parameters(HelperPairing::sessionPSK(key), HelperProtocol::sessionIdentity), queue);

    Timing timing;
    timing.connectTime = HostClock::now();
    // The handlers refer to the connection weakly because it stores them: an owning capture would
    // form a cycle and keep it alive after the reset below.
    std::weak_ptr<HelperConnection> weak = connection;
    connection->onReady = [weak, options] {
        if (auto c = weak.lock()) sendHello(*c, options);
    };
    connection->onMessage = [weak, results, decoder](const HelperMessage& message) {
        Results::handle(message, *results, *decoder, [weak](const HelperMessage& reply) {
            if (auto c = weak.lock()) c->send(reply);
        });
    };
    connection->start();

    std::this_thread::sleep_for(warmUp);
    {
        std::lock_guard hold(results->lock);
        results->measuring = true;
    }
    timing.startTime = HostClock::now();
    const double seconds = measuringSeconds(options.seconds);
    std::uint32_t pings = 0;
    // The time is tested only before each ping, so the window can overrun by about one interval:
    // 2.2 s requested sends pings near 0, 0.5, 1, 1.5 and 2 s and ends near 2.5 s. The report
    // therefore divides by the recorded times. Zero or negative seconds send no ping.
    while (HostClock::now() - timing.startTime < seconds) {
        ++pings;
        connection->send(HelperMessage{HelperMessage::Ping{pings, HostClock::now()}});
        std::this_thread::sleep_for(pingInterval);
    }
    timing.endTime = HostClock::now();
    {
        std::lock_guard hold(results->lock);
        results->measuring = false;
    }

    // Taken before stop(), which ends the session; being weak, it lets awaitRelease() see the last
    // owner go without being one itself.
    std::weak_ptr<ClientSession> session;
    server->queue()->runSync([&] { session = server->currentSession(); });
    connection->send(HelperMessage{HelperMessage::Bye{"done"}});
    connection->cancel();
    server->stop();

    int status = 0;
    {
        std::lock_guard hold(results->lock);
        if (!results->hello || results->decoded < 1) {
            print(failureLine(results->hello));
            status = 1;
        } else {
            print(report(*results, timing));
        }
    }

    // Nothing the run started outlives it: the client's queue is joined, and the session's
    // capture, encoder and main-thread monitors are let go before the server is.
    queue->runSync([] {});
    connection.reset();
    queue->stop();
    awaitRelease(session);
    server.reset();
    return status;
}

void launch(const std::string& mode, const HelperOptions& options) {
    HelperOptions copy = options;
    copy.forceSynthetic = mode != "screen";

    auto main = std::make_shared<MainLoop>();
    // Written by the body thread and read only after join(), which orders the two accesses, so a
    // plain int is enough.
    int status = 1;
    std::thread body([&status, copy, main] {
        status = run(copy, main);
        main->stop();
    });
    main->run();
    body.join();
    // std::exit() does not unwind this frame, so this reference has to be dropped by hand.
    main.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

} // namespace veltrik::LoopbackTest
