// A client session's stream: starting it, the per-frame decision, the video messages and the
// statistics timer.
#include "helper/server/ClientSession.hpp"

#include "core/model/HelperProtocol.hpp"
#include "core/base/HostClock.hpp"
#include "core/transport/HelperConnection.hpp"
#include "helper/base/Console.hpp"
#include "helper/control/InputInjector.hpp"
#include "helper/control/WindowController.hpp"
#include "helper/control/WindowTracker.hpp"
#include "helper/server/CursorMonitor.hpp"
#include "helper/server/FrameDecision.hpp"
#include "helper/server/FrameSource.hpp"
#include "helper/server/HelperServer.hpp"
#include "helper/server/SessionText.hpp"

#include <chrono>
#include <cmath>

namespace veltrik {

namespace {

// Runs one stream at a time, named by a generation number that callbacks carry and compare.
// startStreaming stops the old stream, picks size and codec, builds the encoder, publishes the new
// generation under lock_, sends the hello and starts the source. Captured pictures then pass
// through handleFrame, where decideFrame settles their fate, to the encoder and on through
// sendVideo to the connection. A timer re-sends a still picture, serves waiting key-frame requests
// and feeds the counts of sent and dropped pictures to rate_, whose bitrate goes back to the
// encoder.
constexpr double widestLocal = 2560;
constexpr double widestRemote = 1920;
constexpr double statsInterval = 0.25;
// Four ticks of 0.25 s make one second of statistics; changing statsInterval means changing this
// too.
constexpr int ticksPerSecond = 4;
// Seconds without a new picture before tick sends the last one again.
constexpr double stillScreen = 0.5;
// How long text recognition waits for the first picture of a stream that is starting.
constexpr auto firstPictureWait = std::chrono::seconds(3);

// Without a display the stream still runs, on the test pattern at this size.
constexpr DisplayDescription noDisplay{{0, 0}, {1280, 720}, {1280, 720}};

} // namespace

// Returns a counted reference, so the caller can use the encoder outside the lock even if a
// restart replaces it meanwhile.
std::shared_ptr<StreamEncoder> ClientSession::currentEncoder() const {
    std::lock_guard hold(lock_);
    return stream_.encoder;
}

std::shared_ptr<FrameSource> ClientSession::currentSource() const {
    std::lock_guard hold(lock_);
    return stream_.source;
}

void ClientSession::startStreaming(std::uint32_t maxWidth, std::uint32_t maxHeight) {
    auto server = server_.lock();
    if (!server || closed()) return;
    // The raw request is kept for restarts that come without one, such as a display change or a
    // capture retry; the limits are worked out afresh each time.
    lastMax_ = {maxWidth, maxHeight};
    stopStream();

    const auto display = describeDisplay();
    HelperLinkKind kind;
    HelperVideoCodec codec;
    {
        std::lock_guard hold(lock_);
        kind = rate_.kind;
        codec = codec_;
    }
    const double cap = kind == HelperLinkKind::remote ? widestRemote : widestLocal;
    // A width of 0 means the controller sets no limit. On a remote link 0 and 2560 both give 1920,
    // while 1280 stays 1280.
    const double widthLimit = (maxWidth == 0 || double(maxWidth) > cap) ? cap : double(maxWidth);
    const Size size =
        HelperDisplayMapping::fittedVideoSize(display.pixels.width, display.pixels.height, widthLimit, double(maxHeight));
    const HelperDisplayMapping mapping{size, display.origin, display.points};

    std::shared_ptr<StreamEncoder> encoder;
    const int width = int(size.width), height = int(size.height);
    try {
        encoder = services_->makeEncoder(codec, width, height, int(bitrate_), int(maxFPS_));
    } catch (const std::exception&) {
        // A codec whose encoder cannot be made falls back to H.264. The choice is stored in codec_
        // below, so the hello announces it and later restarts begin with it.
        codec = HelperVideoCodec::h264;
        try {
            encoder = services_->makeEncoder(codec, width, height, int(bitrate_), int(maxFPS_));
        } catch (const std::exception& e) {
            {
                std::lock_guard hold(lock_);
                codec_ = codec;
            }
            // The old stream is already stopped and no new one can run, so the session ends and
            // nothing below may execute.
            end(std::string("Video encoder failed: ") + e.what(), SessionEndKind::userEnded);
            return;
        }
    }

    // The new generation, its size and its encoder become visible to the capture and encoder
    // threads in one step.
    std::int64_t generation;
    {
        std::lock_guard hold(lock_);
        // A separate load and store is enough because streams are started on the server's queue
        // alone. The first stream gets 1, so the 0 of an empty Stream matches none.
        generation = generation_.load() + 1;
        generation_.store(generation);
        codec_ = codec;
        videoSize_ = size;
        stream_ = Stream{generation, encoder, nullptr, codec, size, maxFPS_};
        streamMapping_ = mapping;
        // Requests made to the old stream lapse with it; sendServerHello asks the new encoder for
        // a key frame.
        keyframeOutstanding_ = false;
        keyframeWanted_ = false;
    }
    currentMapping_ = mapping;

    std::weak_ptr<ClientSession> weak = weak_from_this();
    // The session owns the encoder, so a strong reference in its callback would form a cycle. The
    // captured generation lets sendVideo discard output that arrives after a restart.
    encoder->setOnFrame([weak, generation](StreamEncoder::Output output) {
        if (auto self = weak.lock()) self->sendVideo(std::move(output), generation);
    });

    if (server->injectInput) {
        // The injector is made once and kept across restarts; only its mapping changes with the
        // stream.
        if (!injector_ && services_->makeInjector) injector_ = services_->makeInjector();
        if (injector_) injector_->setMapping(mapping);
    }

    services_->main->post([weak, mapping] {
        if (auto self = weak.lock()) self->startMonitors(mapping);
    });

    const bool screen = !server->options.forceSynthetic && services_->screenCaptureAllowed();
    auto source = services_->makeSource(screen);
    {
        std::lock_guard hold(lock_);
        // Stored before it starts, because fallBackToTestPattern replaces a source only if it is
        // still the stream's own, and a failure may be reported at once.
        stream_.source = source;
    }
    const std::string sourceKind(source->kind());
    // Goes out before the source starts, so the controller knows codec and size before the first
    // picture.
    sendServerHello(sourceKind, display);
    queue_->post([self = shared_from_this()] { self->sendPermissionState(); });
    // Covers a stream that begins on the test pattern; a screen source that fails later gets its
    // retry from fallBackToTestPattern.
    if (sourceKind == "synthetic") scheduleCaptureRetry(generation);
    startSource(source, generation, display);
    startStatsTimer();
}

DisplayDescription ClientSession::describeDisplay() const {
    // A missing service and a missing display both give the same fixed value, so the comparison in
    // captureStarted sees no change between two such answers.
    return services_->describeDisplay ? services_->describeDisplay().value_or(noDisplay) : noDisplay;
}

void ClientSession::displayChanged(std::int64_t generation) {
    {
        std::lock_guard hold(lock_);
        // One restart per stream, however many notices come.
        if (stream_.generation != generation || stream_.displayChanged) return;
        // Set on the calling thread, so handleFrame rejects pictures even before the queued
        // restart runs. The restart clears it by installing a new Stream.
        stream_.displayChanged = true;
    }
    // A new stream at the new size, with its own mapping from its first picture on.
    queue_->post([self = shared_from_this(), generation] {
        if (self->closed() || generation != self->generation_.load()) return;
        debugLog("Display changed; restarting the stream");
        self->startStreaming(self->lastMax_.first, self->lastMax_.second);
    });
}

void ClientSession::startSource(const std::shared_ptr<FrameSource>& source, std::int64_t generation,
                                const DisplayDescription& display) {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    // The callbacks are in place before start, so no early picture or failure is missed.
    source->setOnFrame([weak, generation](const PixelBufferRef& frame, double captureTime) {
        if (auto self = weak.lock()) self->handleFrame(frame, captureTime, generation);
    });
    // A capture that dies while running is a capture failure like one at start.
    std::weak_ptr<FrameSource> weakSource = source;
    source->setOnStopped([weak, weakSource, generation, display](std::exception_ptr error) {
        auto self = weak.lock();
        auto source = weakSource.lock();
        if (self && source) self->captureFailed(source, generation, errorDescription(error), display);
    });
    source->setOnDisplayChanged([weak, generation] {
        if (auto self = weak.lock()) self->displayChanged(generation);
    });
    Size size;
    {
        std::lock_guard hold(lock_);
        size = videoSize_;
    }
    // Returns at once; the result arrives on the source's own queue.
    source->start(size, maxFPS_, [weak, weakSource, generation, display, size](std::exception_ptr error) {
        auto self = weak.lock();
        auto source = weakSource.lock();
        if (!self || !source) return;
        if (error)
            self->captureFailed(source, generation, errorDescription(error), display);
        else
            self->captureStarted(source, generation, size, display);
    });
}

void ClientSession::stopStream() {
    Stream old;
    {
        std::lock_guard hold(lock_);
        old = std::move(stream_);
        // The generation is now 0 while generation_ still holds the old number. This is why
        // handleFrame and sendVideo compare stream_.generation as well: late callbacks of the
        // stopped stream fail that test.
        stream_ = Stream{};
        // Makes pictureForRecognition wait for the next stream instead of returning a picture of
        // the old one.
        lastBuffer_.reset();
    }
    // Outside the lock: stopping waits for a callback in flight, which may want the lock.
    if (old.source) old.source->letGo();
    // The source was let go first because it feeds the encoder. The callback is removed before
    // invalidate so that nothing more is delivered to this session.
    if (old.encoder) {
        old.encoder->setOnFrame(nullptr);
        old.encoder->invalidate();
    }
}

void ClientSession::startMonitors(const HelperDisplayMapping& mapping) {
    // close posts its monitor teardown to this same thread. If this call comes first, the teardown
    // follows and finds the monitors; if it comes later, closed() is already true and none is
    // created.
    if (closed()) return;
    std::weak_ptr<ClientSession> weak = weak_from_this();
    if (!cursor_ && services_->makeCursorMonitor) cursor_ = services_->makeCursorMonitor();
    if (cursor_) {
        // Set before start so that the first reported position uses this stream's mapping; on a
        // restart the existing monitor just receives the new one.
        cursor_->mapping = mapping;
        cursor_->onPosition = [weak](double x, double y) {
            if (auto self = weak.lock()) self->send(HelperMessage{HelperMessage::CursorPosition{x, y, true}});
        };
        cursor_->onImage = [weak](const HelperCursorImage& image) {
            if (auto self = weak.lock()) self->send(HelperMessage{HelperMessage::CursorImage{image}});
        };
        cursor_->start();
    }
    if (!windows_ && services_->makeWindowTracker) windows_ = services_->makeWindowTracker();
    if (windows_) {
        windows_->mapping = mapping;
        windows_->onInfo = [weak](const HelperWindowInfo& info) {
            if (auto self = weak.lock()) self->send(HelperMessage{HelperMessage::WindowInfo{info}});
        };
        windows_->start();
    }
    if (!windowControl_ && services_->makeWindowController) windowControl_ = services_->makeWindowController();
    if (windowControl_) {
        windowControl_->mapping = mapping;
        // Without a tracker this stays empty, and the two callbacks below then do nothing.
        std::weak_ptr<WindowTracker> tracker = windows_;
        windowControl_->onChanged = [tracker] {
            if (auto t = tracker.lock()) t->scheduleRefresh();
        };
        windowControl_->onUndone = [tracker] {
            if (auto t = tracker.lock()) t->scheduleReport();
        };
        windowControl_->onSelection = [weak](const HelperSelectionInfo& info) {
            if (auto self = weak.lock()) self->send(HelperMessage{HelperMessage::SelectionInfo{info}});
        };
    }
}

void ClientSession::sendServerHello(const std::string& kind, const DisplayDescription& display) {
    auto server = server_.lock();
    if (!server) return;
    // The first picture after a hello should be decodable without earlier ones, also when only the
    // source was swapped and the encoder stayed.
    if (auto encoder = currentEncoder()) encoder->requestKeyframe();
    HelperServerHello hello;
    hello.protocolVersion = HelperProtocol::version;
    hello.macName = server->macName;
    hello.helperID = server->identity.helperID;
    // The display size is given in points, whereas the video size below is that of the encoded
    // picture, so the two can differ.
    hello.displayWidth = display.points.width;
    hello.displayHeight = display.points.height;
    {
        std::lock_guard hold(lock_);
        hello.videoWidth = std::uint32_t(videoSize_.width);
        hello.videoHeight = std::uint32_t(videoSize_.height);
        hello.codec = codec_;
    }
    hello.capture = kind;
    send(HelperMessage{HelperMessage::ServerHello{std::move(hello)}});
    publishStatus(kind, 0, 0);
}

void ClientSession::handleFrame(const PixelBufferRef& frame, double captureTime, std::int64_t generation) {
    // A cheap test without the lock; the one under the lock decides, since a restart may come in
    // between.
    if (closed() || generation != generation_.load()) return;
    std::shared_ptr<StreamEncoder> encoder;
    const double arrived = HostClock::now();
    {
        std::lock_guard hold(lock_);
        if (stream_.generation != generation || !stream_.encoder || stream_.displayChanged) return;
        encoder = stream_.encoder;
        // Kept whatever decideFrame says, so recognition, key-frame requests and the still-screen
        // re-send have the newest picture even when it is skipped or dropped. Buffer and mapping
        // change together under the lock, so a reader cannot pair one stream's picture with
        // another's mapping.
        lastBuffer_ = frame;
        lastMapping_ = streamMapping_;
        lastFrameTime_ = arrived;
        // Arms the single re-send in tick for when the screen goes still after this picture.
        refreshed_ = false;
    }
    pictureArrived_.notify_all();
    FrameConditions conditions;
    conditions.now = HostClock::now();
    std::int64_t fps;
    {
        std::lock_guard hold(lock_);
        conditions.allowance = rate_.inFlightBudget();
        conditions.targetFPS = rate_.targetFPS;
        conditions.lastEncodeTime = lastEncodeTime_;
        fps = stream_.fps;
    }
    // Frames come at the source's rate, or paced further apart below 60 fps.
    conditions.interval = 1.0 / double(std::max<std::int64_t>(fps, 1));
    // With a source at 60 fps and a target of 30, the interval is the larger of 1/60 and 0.9/30,
    // so 0.03 s; the tenth taken off leaves room for jitter. A target of 0, or of 60 and above,
    // keeps the source's own interval.
    if (conditions.targetFPS > 0 && conditions.targetFPS < 60)
        conditions.interval = std::max(conditions.interval, 0.9 / double(conditions.targetFPS));
    // The connection's and the encoder's counters have locks of their own: read outside ours.
    conditions.bytesInFlight = connection_->bytesInFlight();
    conditions.pending = encoder->pending();
    conditions.encoderTime = encoder->pictureTime();
    const auto decision = decideFrame(conditions);
    const double now = conditions.now;
    switch (decision) {
    case FrameDecision::encode:
    case FrameDecision::busy: {
        {
            std::lock_guard hold(lock_);
            // Both outcomes count as an encode for pacing; they differ only in which encoder call
            // takes the picture.
            lastEncodeTime_ = now;
            // This picture carries any key-frame request still waiting.
            keyframeWanted_ = false;
        }
        if (decision == FrameDecision::busy)
            encoder->encodeNewest(frame, captureTime);
        else
            encoder->encode(frame, captureTime);
        break;
    }
    case FrameDecision::skip: break;
    // Only drops are counted, as rate_ learns of them in tick; a skipped picture leaves no trace
    // in the statistics.
    case FrameDecision::drop: {
        std::lock_guard hold(lock_);
        ++dropped_;
        break;
    }
    }
}

std::pair<PixelBufferRef, HelperDisplayMapping> ClientSession::pictureForRecognition() {
    std::unique_lock hold(lock_);
    // A restart drops the old stream's picture (its size and mapping are gone); the new stream
    // grabs the whole screen at once, so its first picture is only a moment away.
    pictureArrived_.wait_for(hold, firstPictureWait, [&] { return lastBuffer_ || closed(); });
    // After a timeout or a close the picture can be null while the mapping still belongs to an
    // earlier stream, so the picture must be tested before the mapping is used.
    return {lastBuffer_, lastMapping_};
}

bool ClientSession::withinAllowance() const {
    // Read before taking lock_, since the connection has a lock of its own. A count equal to the
    // budget still passes.
    const auto inFlight = connection_->bytesInFlight();
    std::lock_guard hold(lock_);
    return inFlight <= rate_.inFlightBudget();
}

void ClientSession::serveKeyframe(const std::shared_ptr<StreamEncoder>& encoder) {
    PixelBufferRef frame;
    {
        std::lock_guard hold(lock_);
        frame = lastBuffer_;
    }
    // A stream without a picture yet has nothing to encode; the request made with its hello covers
    // the first one.
    if (!frame) return;
    // Past the pending limit and pacing, but never past the link's allowance: a controller that
    // keeps asking cannot push key frames into a full link. A request that finds it full waits for
    // the next frame or tick.
    if (!withinAllowance()) {
        std::lock_guard hold(lock_);
        keyframeWanted_ = true;
        return;
    }
    {
        std::lock_guard hold(lock_);
        keyframeWanted_ = false;
    }
    // The held picture may be old and its capture time is not stored, so the present moment is
    // given instead.
    encoder->encode(frame, HostClock::now());
}

void ClientSession::sendVideo(StreamEncoder::Output output, std::int64_t generation) {
    if (closed()) return;
    HelperVideoFrame frame;
    {
        std::lock_guard hold(lock_);
        if (generation != generation_.load() || stream_.generation != generation) return;
        // Frame numbers run on across restarts, unlike sentFrames_, which tick sets back to 0.
        ++frameNumber_;
        ++sentFrames_;
        frame.frameNumber = frameNumber_;
        frame.codec = stream_.codec;
        frame.width = std::uint32_t(stream_.size.width);
        frame.height = std::uint32_t(stream_.size.height);
        // From here a new request is no longer merged with the one just answered.
        if (output.isKeyframe) keyframeOutstanding_ = false;
    }
    frame.isKeyframe = output.isKeyframe;
    frame.parameterSets = std::move(output.parameterSets);
    frame.data = std::move(output.data);
    frame.captureTime = output.captureTime;
    frame.sendTime = HostClock::now();
    send(HelperMessage{HelperMessage::Video{std::move(frame)}});
}

void ClientSession::startStatsTimer() {
    // Each stream start comes through here, so the previous timer has to go or ticks would double.
    timer_.cancel();
    tickCount_ = 0;
    lastStatsTime_ = HostClock::now();
    std::weak_ptr<ClientSession> weak = weak_from_this();
    timer_ = queue_->every(statsInterval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

void ClientSession::tick() {
    if (closed()) return;
    auto encoder = currentEncoder();

    PixelBufferRef still;
    bool keyframeDue = false;
    {
        std::lock_guard hold(lock_);
        // With the last picture at 10.00 s, a tick at 10.50 does nothing, as the gap must exceed
        // 0.5, and one at 10.75 re-sends. refreshed_ starts out true, so nothing is due before a
        // first picture.
        if (HostClock::now() - lastFrameTime_ > stillScreen && !refreshed_) {
            refreshed_ = true;
            still = lastBuffer_;
            keyframeWanted_ = false; // this re-send carries it
        }
        // Read after the branch above, so a request carried by the re-send is not served twice.
        keyframeDue = keyframeWanted_;
    }
    if (encoder && still) {
        // A still screen is re-sent once, past the allowance, the pending limit and pacing.
        encoder->encode(still, HostClock::now());
    } else if (encoder && keyframeDue) {
        serveKeyframe(encoder);
    }

    // Work below runs on ticks 4, 8, 12 and so on, about once a second.
    if (++tickCount_ % ticksPerSecond != 0) return;
    const double now = HostClock::now();
    std::int64_t sent, dropped;
    {
        std::lock_guard hold(lock_);
        // Read and cleared under one lock, so a picture sent meanwhile is counted in exactly one
        // period.
        sent = sentFrames_;
        dropped = dropped_;
        sentFrames_ = 0;
        dropped_ = 0;
    }
    double elapsed = now - lastStatsTime_;
    // Keeps the division below finite. The negated comparison also catches a value that is not a
    // number.
    if (!(elapsed > 0.001)) elapsed = 0.001;
    lastStatsTime_ = now;
    {
        std::lock_guard hold(lock_);
        rate_.update(sent, dropped);
        // Kept in the session as well, because the next startStreaming creates its encoder with
        // it.
        bitrate_ = rate_.bitrate;
    }
    double encodeMs = 0;
    if (encoder) {
        encoder->setBitrate(int(bitrate_));
        encodeMs = encoder->lastEncodeDuration() * 1000;
    }
    // Uses the measured time, not a nominal second: 51 pictures in 1.02 s give 50 fps.
    const double fps = double(sent) / elapsed;
    send(HelperMessage{HelperMessage::ServerStats{float(fps), std::uint32_t(bitrate_), float(encodeMs)}});
    auto source = currentSource();
    publishStatus(source ? std::string(source->kind()) : "none", fps, encodeMs);
}

void ClientSession::publishStatus(const std::string& kind, double fps, double encodeMs) {
    HelperServer::Status status;
    {
        std::lock_guard hold(lock_);
        status.link = std::string(rawValue(rate_.kind));
        status.rttMs = rate_.lastRTT;
        status.codec = codec_ == HelperVideoCodec::hevc ? "HEVC" : "H.264";
        // The two escaped bytes are the multiplication sign in UTF-8, giving text such as
        // 1280×720.
        status.videoSize = SessionText::number(std::int64_t(videoSize_.width)) + "\xC3\x97" +
                           SessionText::number(std::int64_t(videoSize_.height));
    }
    auto server = server_.lock();
    if (!server || !server->onStatus) return;
    // hello_ and bitrate_ belong to the server's queue, so this method must run there. A stream
    // started by configure alone has no hello, hence the substitute name.
    status.clientName = hello_ ? hello_->deviceName : "device";
    status.fps = fps;
    status.bitrate = bitrate_;
    status.encodeMs = encodeMs;
    status.capture = kind;
    server->onStatus(status);
}

} // namespace veltrik
