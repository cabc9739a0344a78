#pragma once

#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperDisplayMapping.hpp"
#include "core/model/HelperHello.hpp"
#include "core/wire/HelperMessage.hpp"
#include "core/model/HelperVideoCodec.hpp"
#include "core/video/AdaptiveStreamController.hpp"
#include "core/video/PixelBuffer.hpp"
#include "core/video/SessionEndKind.hpp"
#include "helper/server/DisplayDescription.hpp"
#include "helper/server/StreamEncoder.hpp"
#include "helper/server/StreamingServices.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace veltrik {

class CursorMonitor;
class FrameSource;
class HelperConnection;
class HelperServer;
class InputInjector;
class SmartPlanner;
class WindowController;
class WindowTracker;

// One connected controller: its hello, the dispatch of its messages, the stream sent to it and
// the session's end. Lives on the server's queue; frames arrive on the source's queue and encoded
// pictures on the encoder's thread.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    // Nothing is sent until the first clientHello or configure.
    static std::shared_ptr<ClientSession> make(std::shared_ptr<HelperConnection> connection,
                                               const std::shared_ptr<HelperServer>& server, bool viaRelay);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Takes over the connection's message and close callbacks; on the server's queue.
    void start();
    // One message from the controller, on the server's queue, in arrival order.
    void handle(const HelperMessage& message);
    // Sends bye with the reason, then closes; the server's way to end a session.
    void end(std::string reason, SessionEndKind kind);

    // Pushes from the server, on its queue.
    void sendHelperAddresses();
    void sendPermissionState();
    void restartForScreenRecording();
    // Another app changed the display mode while Big UI was on.
    void externalDisplayChange();

    // The one teardown; runs once.
    void close();

    const std::shared_ptr<HelperConnection>& connection() const { return connection_; }
    bool closed() const { return closed_.load(); }
    // Waits until the bye that end() sent has gone to the network or was given up (its deadline
    // passed, the link ended), so that an owner that ends the process next does not take it along
    // unsent. Never on the server's queue; false when the wait itself ran out.
    bool waitForGoodbye() const;

private:
    struct PrivateTag {};

public:
    ClientSession(PrivateTag, std::shared_ptr<HelperConnection> connection, const std::shared_ptr<HelperServer>& server,
                  HelperLinkKind kind);

private:
    // One stream's encoder and source, swapped together under `lock_`.
    // One started stream. Its output is labelled with its own codec and size, so pictures of a
    // replaced stream can never go out under the next stream's codec.
    struct Stream {
        std::int64_t generation = 0;
        std::shared_ptr<StreamEncoder> encoder;
        std::shared_ptr<FrameSource> source;
        HelperVideoCodec codec = HelperVideoCodec::h264;
        Size size;
        std::int64_t fps = 60; // the frame rate the source was started with
        // The display changed under the source: its pictures no longer fit the stream's size and
        // mapping, so none goes out until the restart.
        bool displayChanged = false;
    };

    // Dispatch
    void handleHello(const HelperClientHello& hello);
    void handleConfigure(std::uint32_t maxWidth, std::uint32_t maxHeight, std::uint8_t maxFPS);
    void handleLinkReport(float rttMs, bool remote);
    void handleSmartSelect(const SmartVoiceCommand& command);
    void handleSetBigUI(std::uint8_t level);
    void handleRequestKeyframe();
    void handleWindowCommand(const HelperWindowCommand& command);
    void bigUIAnswer(std::uint8_t level, std::string note, bool changed);
    void restartLater();
    // Hops to the server's queue and sends unless closed by then.
    void reply(HelperMessage message);
    void send(const HelperMessage& message);
    void onConnectionClosed(const std::string& error);

    // Streaming
    void startStreaming(std::uint32_t maxWidth, std::uint32_t maxHeight);
    void stopStream();
    // The main display as it is now; a stand-in of a fixed size without one.
    DisplayDescription describeDisplay() const;
    // The display a stream's source shows changed size or place: from any thread, at once.
    void displayChanged(std::int64_t generation);
    void startMonitors(const HelperDisplayMapping& mapping);
    void sendServerHello(const std::string& kind, const DisplayDescription& display);
    void startSource(const std::shared_ptr<FrameSource>& source, std::int64_t generation,
                     const DisplayDescription& display);
    void handleFrame(const PixelBufferRef& frame, double captureTime, std::int64_t generation);
    void sendVideo(StreamEncoder::Output output, std::int64_t generation);
    bool withinAllowance() const;
    // The picture text recognition reads, with the mapping of its stream: the newest picture, held
    // however long the screen stays still; while a stream (re)starts and has none yet, the first
    // one it brings, waited for a moment. Blocks: never on the server's queue.
    std::pair<PixelBufferRef, HelperDisplayMapping> pictureForRecognition();
    // Encodes the newest frame now for a key-frame request, when the link has room.
    void serveKeyframe(const std::shared_ptr<StreamEncoder>& encoder);
    void startStatsTimer();
    void tick();
    void publishStatus(const std::string& kind, double fps, double encodeMs);
    std::shared_ptr<StreamEncoder> currentEncoder() const;
    std::shared_ptr<FrameSource> currentSource() const;

    // Capture recovery
    void captureStarted(const std::shared_ptr<FrameSource>& source, std::int64_t generation, Size size,
                        const DisplayDescription& display);
    void captureFailed(const std::shared_ptr<FrameSource>& source, std::int64_t generation, const std::string& error,
                       const DisplayDescription& display);
    void fallBackToTestPattern(const std::shared_ptr<FrameSource>& failed, std::int64_t generation,
                               const DisplayDescription& display);
    void scheduleCaptureRetry(std::int64_t generation);
    void retryCapture(std::int64_t generation);

    // First, so that it goes last: the session's buffers have been freed by then.
    struct ReturnFreedPages {
        ~ReturnFreedPages();
    } returnFreedPages_;
    const std::shared_ptr<HelperConnection> connection_;
    const std::weak_ptr<HelperServer> server_;
    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<const StreamingServices> services_;

    // Server queue only.
    std::shared_ptr<InputInjector> injector_;
    const std::shared_ptr<SmartPlanner> planner_;
    std::optional<HelperClientHello> hello_;
    std::int64_t maxFPS_ = 60;
    std::int64_t bitrate_ = 0;
    Timer timer_;
    int tickCount_ = 0;
    double lastStatsTime_ = 0;
    SessionEndKind endKind_ = SessionEndKind::dropped;
    std::pair<std::uint32_t, std::uint32_t> lastMax_{0, 0};
    HelperDisplayMapping currentMapping_{{1, 1}, {0, 0}, {1, 1}};
    std::int64_t captureRetries_ = 0;

    // Main thread only.
    std::shared_ptr<CursorMonitor> cursor_;
    std::shared_ptr<WindowTracker> windows_;
    std::shared_ptr<WindowController> windowControl_;

    std::atomic<bool> closed_{false};
    std::atomic<std::int64_t> generation_{0};
    // The bye of end(): settled once its send has completed or failed.
    struct Goodbye {
        std::mutex lock;
        std::condition_variable done;
        bool sent = false, settled = false;
    };
    std::shared_ptr<Goodbye> goodbye_ = std::make_shared<Goodbye>();

    // Shared between the server's queue, the capture queue and the encoder's thread. Never held
    // while calling out.
    mutable std::mutex lock_;
    Stream stream_;                                        // written on the server's queue
    HelperVideoCodec codec_ = HelperVideoCodec::h264;      // written on the server's queue
    Size videoSize_;                                       // written on the server's queue
    AdaptiveStreamController rate_;
    double lastEncodeTime_ = 0;
    std::uint32_t frameNumber_ = 0;
    std::int64_t sentFrames_ = 0;
    std::int64_t dropped_ = 0;
    PixelBufferRef lastBuffer_;
    HelperDisplayMapping lastMapping_;   // the mapping of lastBuffer_'s stream
    HelperDisplayMapping streamMapping_; // the running stream's, written on the server's queue
    std::condition_variable pictureArrived_; // lastBuffer_ set, or the session closed
    double lastFrameTime_ = 0;
    bool refreshed_ = true;
    // Key frames asked for by the controller: requests coalesce while one is on its way, and a
    // request that finds the link full waits for the next frame or tick.
    bool keyframeOutstanding_ = false;
    double keyframeAskedAt_ = 0;
    bool keyframeWanted_ = false;
};

} // namespace veltrik
