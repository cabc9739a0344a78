// Decodes the input as a stream of frames from a controller and hands each message, in order, to a
// client session over fake services (a source of one picture, encoder, injector, window tracker and controller,
// smart planner and selector, Big UI), as the connection would. The session's replies go to a
// connection that never starts. Each input gets its own server and session, torn down at the end.
#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/dispatch/WorkerPool.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/wire/HelperFrameDecoder.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "helper/base/HelperOptions.hpp"
#include "helper/server/ClientSession.hpp"
#include "helper/server/HelperServer.hpp"
#include "helper/server/tests/ServiceFakes.hpp"
#include "helper/server/tests/StreamFakes.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// Enough for any sequence the seeds show; a longer input only repeats the same paths more slowly.
constexpr int maxMessages = 64;

const HelperIdentity& identity() {
    static const HelperIdentity id{"0A1B2C3D-0000-4000-8000-0000000FUZZ", HelperPairing::makeKey()};
    return id;
}

// Starts at once and delivers one picture, as a real source soon would: text recognition waits
// for the first picture of a stream that is starting.
class OnePictureSource final : public FrameSource {
public:
    explicit OnePictureSource(std::string kind) : kind_(std::move(kind)), queue_("fuzz.capture") {}
    ~OnePictureSource() override { queue_.stop(); }
    std::string_view kind() const override { return kind_; }
    void start(Size, std::int64_t, StartCompletion completion) override {
        queue_.post([this, completion] {
            if (stopped_) return;
            completion(nullptr);
            deliverFrame(std::make_shared<PixelBuffer>(PixelFormat::i420, 64, 36), 0);
        });
    }
    void stop() override {
        stopped_ = true;
        queue_.runSync([] {});
    }

private:
    std::string kind_;
    std::atomic<bool> stopped_{false};
    SerialQueue queue_;
};

StreamingServices fakeServices(const std::shared_ptr<SerialQueue>& main, const std::shared_ptr<WorkerPool>& user,
                               bool screenAllowed, bool accessibility) {
    StreamingServices s;
    s.main = main;
    s.userInitiated = user;
    s.bigUI = std::make_shared<FakeBigUI>();
    s.describeDisplay = [] { return std::optional<DisplayDescription>(DisplayDescription{{0, 0}, {640, 360}, {640, 360}}); };
    s.screenCaptureAllowed = [screenAllowed] { return screenAllowed; };
    s.accessibilityTrusted = [accessibility] { return accessibility; };
    s.makeSource = [](bool screen) -> std::shared_ptr<FrameSource> {
        return std::make_shared<OnePictureSource>(screen ? "screen" : "synthetic");
    };
    s.makeEncoder = [](HelperVideoCodec codec, int w, int h, int bitrate, int fps) -> std::shared_ptr<StreamEncoder> {
        return std::make_shared<FakeEncoder>("enc", codec, w, h, bitrate, fps, true);
    };
    s.makeInjector = [] { return std::make_shared<FakeInjector>(); };
    s.makeCursorMonitor = [] { return std::shared_ptr<CursorMonitor>(); };
    s.makeWindowTracker = [main] { return std::make_shared<FakeWindowTracker>(main); };
    s.makeWindowController = [main] { return std::make_shared<FakeWindowController>(main); };
    s.makePlanner = [main, user] { return std::make_shared<FakePlanner>(Places{main, user, nullptr}); };
    s.selector = std::make_shared<FakeSelector>(Places{main, user, nullptr});
    s.dialer = std::make_shared<FakeDialer>();
    s.makeBridge = [](std::shared_ptr<RelayConnection> c, Bytes leftover, std::uint16_t port) {
        return std::make_shared<FakeBridge>(std::move(c), std::move(leftover), port);
    };
    // Delays run at once (restarts, the bye deadline), except the capture retry, which only
    // repeats itself.
    s.schedule = [](SerialQueue& queue, double, SessionDelay what, std::function<void()> work) {
        if (what == SessionDelay::captureRetry) return Timer();
        return queue.postAfter(0, std::move(work));
    };
    return s;
}

// Everything posted to the one-thread pool so far has run.
void drain(WorkerPool& pool) {
    std::promise<void> done;
    if (pool.post([&] { done.set_value(); })) done.get_future().wait();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte chooses the permissions, whether input is injected, the server's pushes and
    // the way the session ends; the rest is frames.
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::vector<HelperMessage> messages;
    HelperFrameDecoder decoder;
    decoder.append(std::span<const std::uint8_t>(data + 1, size - 1));
    try {
        while (messages.size() < maxMessages) {
            auto message = decoder.next();
            if (!message) break;
            messages.push_back(std::move(*message));
        }
    } catch (const HelperWireError&) {
        // The connection ends at a malformed frame; what came before it was delivered.
    }
    if (messages.empty()) return 0;

    auto main = std::make_shared<SerialQueue>("fuzz.main");
    auto user = std::make_shared<WorkerPool>("fuzz.user", 1);
    HelperOptions options;
    options.logInput = (flags & 4) != 0;
    auto server = HelperServer::make(identity(), options, "Fuzz Mac",
                                     fakeServices(main, user, (flags & 1) != 0, (flags & 2) != 0));
    server->injectInput = (flags & 8) == 0;
    auto connection = HelperConnection::make("127.0.0.1", 9, HelperTLS::parameters(HelperPairing::sessionPSK(identity().key), HelperProtocol::sessionIdentity),
                                             server->queue());
    auto session = ClientSession::make(connection, server, (flags & 16) != 0);
    server->queue()->runSync([&] {
        for (const auto& message : messages) session->handle(message);
        if (flags & 32) {
            // What the server pushes to its current session meanwhile.
            session->sendHelperAddresses();
            session->sendPermissionState();
            session->externalDisplayChange();
            session->restartForScreenRecording();
        }
    });
    // Let the work the messages started on the other queues come back, then end the session.
    for (int i = 0; i < 3; ++i) {
        drain(*user);
        main->runSync([] {});
        server->queue()->runSync([] {});
    }
    if (flags & 64)
        session->end("Helper stopped", SessionEndKind::userEnded);
    else
        server->queue()->runSync([&] { session->close(); });
    for (int i = 0; i < 3; ++i) {
        main->runSync([] {});
        server->queue()->runSync([] {});
    }
    connection->cancel();
    server->queue()->runSync([] {});
    session.reset();
    connection.reset();
    server->stop();
    server->queue()->runSync([] {});
    main->stop();
    user->stop();
    return 0;
}
