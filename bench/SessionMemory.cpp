// Resident size of the helper's server across sessions: a real server in this process (screen
// capture of $DISPLAY, the real encoder, TLS on 127.0.0.1) and a controller that connects, streams
// for a few seconds and says bye, many times over; then controllers that send one large frame the
// server must refuse, and controllers that ask for the smart-selection context with an app hint as
// large. Resident size is read after each session has been let go. Run it through
// bench/session-memory, which gives it a 1920×1080 screen with moving content.
// With --helper-pid and --helper-port it is the controller of a helper executable instead, whose
// resident size it reads after each large smart-selection context request.
// Usage: veltrik-session-memory [--sessions N] [--seconds S] [--large-mb M] [--large-count K]
//                               [--helper-pid PID --helper-port PORT]
#include "core/base/HostClock.hpp"
#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperTLS.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "helper/base/HelperOptions.hpp"
#include "helper/server/ClientSession.hpp"
#include "helper/server/HelperServer.hpp"
#include "helper/server/StreamingServices.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace veltrik;
using namespace std::chrono_literals;

namespace {

double residentMB(const std::string& process = "self") {
    std::ifstream statm("/proc/" + process + "/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

template <class P> bool waitUntil(P&& condition, double seconds = 20) {
    const double end = HostClock::now() + seconds;
    while (!condition()) {
        if (HostClock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Waits until the server has no session and the last one has been released.
bool awaitIdle(HelperServer& server, const std::weak_ptr<ClientSession>& session) {
    return waitUntil([&] {
        bool none = false;
        server.queue()->runSync([&] { none = server.currentSession() == nullptr; });
        return none && session.expired();
    });
}

std::weak_ptr<ClientSession> awaitSession(HelperServer& server) {
    std::weak_ptr<ClientSession> session;
    waitUntil([&] {
        server.queue()->runSync([&] { session = server.currentSession(); });
        return !session.expired();
    });
    return session;
}

// Says bye, closes and lets go of the controller's connection, and waits until the server (when it
// runs in this process) has let go of its session.
void sayByeAndLetGo(HelperServer* server, const std::weak_ptr<ClientSession>& session,
                    std::shared_ptr<HelperConnection>& connection, const std::shared_ptr<SerialQueue>& queue,
                    const std::atomic<bool>& closed) {
    connection->send(HelperMessage{HelperMessage::Bye{"done"}});
    waitUntil([&] { return closed.load(); }, 5);
    connection->cancel();
    queue->runSync([] {});
    connection.reset();
    queue->stop();
    if (server) awaitIdle(*server, session);
}

// One controller: hello for 1920×1080 H.264, streaming for `seconds`, then bye. Returns the video
// messages it received.
int streamingSession(HelperServer& server, std::uint16_t port, const SecretBytes& key, double seconds) {
    auto queue = std::make_shared<SerialQueue>("bench.client");
    auto connection = HelperConnection::make(
        "127.0.0.1", port, HelperTLS::parameters(HelperPairing::sessionPSK(key), HelperProtocol::sessionIdentity), queue);
    auto videos = std::make_shared<std::atomic<int>>(0);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<HelperConnection> weak = connection;
    connection->onReady = [weak] {
        if (auto c = weak.lock())
            c->send(HelperMessage{HelperMessage::ClientHello{HelperClientHello{
                HelperProtocol::version, "Memory bench", {HelperVideoCodec::h264}, 1920, 1080}}});
    };
    connection->onMessage = [videos](const HelperMessage& message) {
        if (std::holds_alternative<HelperMessage::Video>(message.value)) ++*videos;
    };
    connection->onClose = [closed](const std::optional<NetworkError>&) { *closed = true; };
    connection->start();
    const auto session = awaitSession(server);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    sayByeAndLetGo(&server, session, connection, queue, *closed);
    return videos->load();
}

// A controller that sends one frame of `megabytes` whose type no reader knows, through openssl's
// TLS client; the server reads it whole, refuses it and closes.
bool largeRejectedFrame(HelperServer& server, std::uint16_t port, const SecretBytes& key, int megabytes) {
    std::string hex;
    for (const auto byte : HelperPairing::sessionPSK(key)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    std::vector<std::string> arguments = {"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port),
                                          "-psk", hex, "-psk_identity", std::string(HelperProtocol::sessionIdentity),
                                          "-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256"};
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, devNull, 1);
    posix_spawn_file_actions_adddup2(&actions, devNull, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(devNull);
    if (spawned != 0) {
        ::close(in[1]);
        return false;
    }
    const std::uint32_t length = std::uint32_t(megabytes) << 20;
    std::vector<std::uint8_t> frame(4 + std::size_t(length), 0x5A);
    frame[0] = std::uint8_t(length >> 24);
    frame[1] = std::uint8_t(length >> 16);
    frame[2] = std::uint8_t(length >> 8);
    frame[3] = std::uint8_t(length);
    frame[4] = 0xEE;
    const auto session = awaitSession(server);
    std::size_t done = 0;
    while (done < frame.size()) {
        const auto n = ::write(in[1], frame.data() + done, frame.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    const bool idle = awaitIdle(server, session);
    ::close(in[1]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return idle && done == frame.size();
}

// A controller that says hello, asks for the smart-selection context with an app hint of
// `megabytes`, waits for the answer and says bye. Returns whether the answer came. `server` is the
// one in this process, or none for a helper of its own.
bool largeSmartContext(HelperServer* server, std::uint16_t port, const SecretBytes& key, int megabytes) {
    auto queue = std::make_shared<SerialQueue>("bench.client");
    auto connection = HelperConnection::make(
        "127.0.0.1", port, HelperTLS::parameters(HelperPairing::sessionPSK(key), HelperProtocol::sessionIdentity), queue);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<HelperConnection> weak = connection;
    connection->onReady = [weak, megabytes] {
        auto c = weak.lock();
        if (!c) return;
        c->send(HelperMessage{HelperMessage::ClientHello{
            HelperClientHello{HelperProtocol::version, "Memory bench", {HelperVideoCodec::h264}, 1920, 1080}}});
        std::string hint;
        hint.reserve(std::size_t(megabytes) << 20);
        while (hint.size() + 8 <= (std::size_t(megabytes) << 20)) hint += "Editor, ";
        c->send(HelperMessage{HelperMessage::SmartContext{std::move(hint)}});
    };
    connection->onMessage = [answered](const HelperMessage& message) {
        if (std::holds_alternative<HelperMessage::SmartContextResult>(message.value)) *answered = true;
    };
    connection->onClose = [closed](const std::optional<NetworkError>&) { *closed = true; };
    connection->start();
    const auto session = server ? awaitSession(*server) : std::weak_ptr<ClientSession>{};
    waitUntil([&] { return answered->load() || closed->load(); }, 60);
    sayByeAndLetGo(server, session, connection, queue, *closed);
    return answered->load();
}

// Large smart-selection context requests, one session each, with the resident size of `process`
// 2 s after each session, as a user would look at the helper's size.
void contextRequests(HelperServer* server, std::uint16_t port, const SecretBytes& key, int megabytes, int count,
                     const std::string& process) {
    std::printf("large smart-selection context requests (%d MB app hint each), 2 s after each session:\n", megabytes);
    const double before = residentMB(process);
    for (int i = 0; i < count; ++i) {
        const bool ok = largeSmartContext(server, port, key, megabytes);
        std::this_thread::sleep_for(2s);
        std::printf("  after request %d: %.1f MB%s\n", i + 1, residentMB(process), ok ? "" : " (no answer came)");
        std::fflush(stdout);
    }
    std::printf("  growth over %d requests: %+.1f MB\n", count, residentMB(process) - before);
}

} // namespace

int main(int argc, char** argv) {
    int sessions = 100, largeMB = 30, largeCount = 3, helperPid = 0, helperPort = 0;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--sessions")) sessions = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--large-mb")) largeMB = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--large-count")) largeCount = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--helper-pid")) helperPid = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--helper-port")) helperPort = std::atoi(argv[i + 1]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (helperPid > 0) {
        // A helper of its own (bench/session-memory starts one), whose key is 32 zero bytes.
        const SecretBytes zeros(32, 0);
        const std::string pid = std::to_string(helperPid);
        std::printf("the helper's own process: resident %.1f MB\n", residentMB(pid));
        contextRequests(nullptr, std::uint16_t(helperPort), zeros, largeMB, largeCount, pid);
        return 0;
    }
    auto main = std::make_shared<SerialQueue>("bench.main");
    const SecretBytes key = HelperPairing::makeKey();
    HelperOptions options;
    auto server = HelperServer::make(HelperIdentity{"memory-bench", key}, options, "Memory bench",
                                     StreamingServices::platform(main));
    server->injectInput = false;
    const std::uint16_t port = server->start(0, false);
    std::printf("resident at start: %.1f MB\n", residentMB());

    std::printf("large refused frames (%d MB each):\n", largeMB);
    const double beforeLarge = residentMB();
    for (int i = 0; i < largeCount; ++i) {
        const bool ok = largeRejectedFrame(*server, port, key, largeMB);
        std::printf("  after frame %d: %.1f MB%s\n", i + 1, residentMB(), ok ? "" : " (the frame did not go through)");
    }
    std::printf("  growth over %d frames: %+.1f MB\n", largeCount, residentMB() - beforeLarge);

    contextRequests(server.get(), port, key, largeMB, largeCount, "self");

    std::printf("streaming sessions (%d × %.1f s at 1920×1080):\n", sessions, seconds);
    double first = 0, highest = 0, lowest = 1e9;
    int videos = 0;
    for (int i = 0; i < sessions; ++i) {
        videos += streamingSession(*server, port, key, seconds);
        const double now = residentMB();
        if (i == 0) first = now;
        highest = std::max(highest, now);
        lowest = std::min(lowest, now);
        if (i == 0 || (i + 1) % 10 == 0) std::printf("  after session %3d: %.1f MB\n", i + 1, now);
        std::fflush(stdout);
    }
    const double last = residentMB();
    std::printf("  video messages received: %d (%.1f per session)\n", videos, double(videos) / std::max(1, sessions));
    std::printf("  after the first: %.1f MB; highest %.1f, lowest %.1f, last %.1f; last - first %+.1f MB, "
                "highest - first %+.1f MB\n",
                first, highest, lowest, last, last - first, highest - first);
    server->stop();
    server->queue()->runSync([] {});
    server.reset();
    main->stop();
    return 0;
}
