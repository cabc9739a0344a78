#include "helper/server/ScreenCapturer.hpp"

#include "core/dispatch/SerialQueue.hpp"
#include "core/base/HostClock.hpp"
#include "core/base/PictureThreads.hpp"
#include "core/video/PixelConverter.hpp"
#include "helper/base/Console.hpp"
#include "platform/desktop/DesktopSession.hpp"
#include "platform/x11/X11Error.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <vector>

namespace veltrik {

namespace asio = boost::asio;

namespace {

// Grabs that fail in a row (for instance while the screen is being resized) before the capture
// counts as stopped.
constexpr int maxFailedGrabs = 30;

} // namespace

// The running capture. Lives on the capture queue; handlers hold it weakly and do nothing once it
// is closed, so a stopped capture never calls out again.
struct ScreenCapturer::Capture {
    Capture(ScreenCapturer* o, asio::io_context& io, std::unique_ptr<ScreenGrabber> g, int w, int h, double iv)
        : owner(o), grabber(std::move(g)), descriptor(io, grabber->fileDescriptor()), timer(io), width(w), height(h),
          interval(iv), pool(std::make_shared<PixelBufferPool>(PixelFormat::i420, w, h, maxBuffersInFlight)),
          inFlight(std::make_shared<std::atomic<int>>(0)) {
        try {
            makeConverter();
        } catch (...) {
            descriptor.release(); // the connection still owns its descriptor
            throw;
        }
    }

    ~Capture() { close(); }

    // The first grab and conversion of a capture take several intervals (the display sets up the
    // shared memory, buffers fault in), so the stream's first picture would reach the encoder with
    // the second right behind it. One unsent picture first; a failure shows on the first real grab.
    void warmUp() {
        try {
            const ScreenImage image = grabber->grab();
            if (!image.data || image.width != converter->sourceWidth() || image.height != converter->sourceHeight())
                return;
            auto buffer = pool->acquire();
            fill(*buffer, image, ++grabs);
        } catch (const std::exception&) {
        }
    }

    void makeConverter() {
        converter.reset();
        PictureThreads::raiseThreadsStartedBy(
            [&] {
                converter = std::make_unique<PixelConverter>(grabber->width(), grabber->height(), width, height,
                                                             conversionThreads(grabber->width(), grabber->height()));
            },
            "conversion");
        // Pictures converted before came from another source.
        changes.clear();
        validFrom = grabs + 1;
        static std::atomic<std::uint64_t> timelines{0};
        timeline = ++timelines;
    }

    // Brings a pool buffer up to the grab numbered `version`: only the rows changed since the grab
    // it shows are converted, the whole picture when that grab is unknown or too old.
    void fill(PixelBuffer& buffer, const ScreenImage& image, std::uint64_t version) {
        changes.push_back({version, image.changedFirst, image.changedEnd});
        if (changes.size() > keptChanges) changes.pop_front();
        const std::uint64_t shown = buffer.contentTag();
        buffer.setContentTag(0); // until it is filled
        if (shown < validFrom || shown + 1 < changes.front().version) {
            converter->convert(image.data, image.stride, buffer);
        } else {
            int first = image.height, end = 0;
            for (const Change& c : changes)
                if (c.version > shown) {
                    first = std::min(first, c.first);
                    end = std::max(end, c.end);
                }
            converter->convertRows(image.data, image.stride, buffer, first, end);
        }
        buffer.setContentTag(version);
        // The encoder skips the rows no grab since its last picture changed; scaling spreads a
        // change over the target rows its filter reaches.
        const bool scaled = converter->sourceWidth() != width || converter->sourceHeight() != height;
        history.clear();
        for (const Change& c : changes) {
            if (c.version < validFrom) continue;
            const auto [first, end] = scaled ? converter->targetRows(c.first, c.end) : std::pair{c.first, c.end};
            history.push_back({c.version, first, end});
        }
        buffer.setChangeHistory(timeline, history);
    }

    void close() {
        if (closed) return;
        closed = true;
        timer.cancel();
        // The descriptor belongs to the XCB connection, which closes it.
        descriptor.release();
        converter.reset();
        grabber.reset();
    }

    ScreenCapturer* owner; // valid while not closed
    std::unique_ptr<ScreenGrabber> grabber;
    asio::posix::stream_descriptor descriptor;
    asio::steady_timer timer;
    int width, height;
    double interval;
    std::shared_ptr<PixelBufferPool> pool;
    std::shared_ptr<std::atomic<int>> inFlight;
    std::unique_ptr<PixelConverter> converter;
    // The rows each of the latest grabs read, oldest first.
    struct Change {
        std::uint64_t version;
        int first, end;
    };
    static constexpr std::size_t keptChanges = 16;
    std::deque<Change> changes;
    std::vector<PixelBuffer::RowChange> history; // scratch of fill()
    std::uint64_t timeline = 0;
    std::uint64_t grabs = 0;
    std::uint64_t validFrom = 1; // buffers filled before this grab need a whole conversion
    bool closed = false;
    bool waiting = false;     // a wait on the descriptor is armed
    bool timerArmed = false;  // a grab is due at the timer
    bool dirty = true;        // the screen changed since the last grab; the first picture is due
    double lastGrab = -std::numeric_limits<double>::infinity();
    int failedGrabs = 0;
};

namespace {

using CapturePtr = std::shared_ptr<ScreenCapturer::Capture>;

void pump(const CapturePtr& c);

// Ends a capture that stopped by itself and tells the owner.
void lost(const CapturePtr& c, const std::exception_ptr& error) {
    if (c->closed) return;
    debugLog("Capture stopped: " + errorDescription(error));
    ScreenCapturer* owner = c->owner;
    c->close();
    owner->reportStopped(error);
}

// Takes in what the grabber reported; false when the capture ended meanwhile.
bool take(const CapturePtr& c, const ScreenEvents& events) {
    if (events.damaged) c->dirty = true;
    // Announced before any picture of the changed monitor goes out.
    if (events.resized) c->owner->reportDisplayChanged();
    // The callback may have stopped or destroyed the capturer.
    return !c->closed;
}

void grabFrame(const CapturePtr& c) {
    c->dirty = false;
    const double captureTime = HostClock::now();
    c->lastGrab = captureTime;
    std::shared_ptr<PixelBuffer> buffer;
    ScreenEvents events;
    try {
        const ScreenImage image = c->grabber->grab();
        if (image.width != c->converter->sourceWidth() || image.height != c->converter->sourceHeight())
            c->makeConverter();
        buffer = c->pool->acquire();
        c->fill(*buffer, image, ++c->grabs);
        c->failedGrabs = 0;
        // A grab that found the monitor moved or resized has read it already.
        events = c->grabber->processEvents();
    } catch (const X11Error& e) {
        if (e.kind() == X11Error::Kind::connectionLost || ++c->failedGrabs >= maxFailedGrabs) {
            lost(c, std::current_exception());
            return;
        }
        c->dirty = true; // try again at the next interval
        pump(c);
        return;
    } catch (const std::exception&) {
        lost(c, std::current_exception());
        return;
    }
    if (!take(c, events)) return;
    // The receiver may keep the picture as long as it likes; the count limits how many it holds.
    c->inFlight->fetch_add(1);
    PixelBufferRef picture(buffer.get(), [buffer, count = c->inFlight](const PixelBuffer*) mutable {
        buffer.reset();
        count->fetch_sub(1);
    });
    c->owner->handFrame(picture, captureTime);
    // The callback may have stopped or destroyed the capturer: only the capture itself is safe now.
    if (c->closed) return;
    pump(c);
}

void armTimer(const CapturePtr& c, double at) {
    if (c->timerArmed) return;
    c->timerArmed = true;
    const double delay = std::max(0.0, at - HostClock::now());
    c->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(delay)));
    c->timer.async_wait([weak = std::weak_ptr(c)](const boost::system::error_code& error) {
        auto c = weak.lock();
        if (error || !c || c->closed) return;
        c->timerArmed = false;
        if (!c->dirty) return;
        if (c->inFlight->load() >= ScreenCapturer::maxBuffersInFlight) {
            armTimer(c, HostClock::now() + c->interval);
            return;
        }
        grabFrame(c);
    });
}

// Takes in what the server sent, grabs when a change is due, and waits for more.
void pump(const CapturePtr& c) {
    ScreenEvents events;
    try {
        events = c->grabber->processEvents();
    } catch (const std::exception&) {
        // Every backend's end (X gone, a Wayland compositor's cast closed) reaches the owner.
        lost(c, std::current_exception());
        return;
    }
    if (!take(c, events)) return;
    // Grabs always go through the timer, so a busy screen never recurses.
    if (c->dirty) armTimer(c, c->lastGrab + c->interval);
    if (!c->waiting) {
        c->waiting = true;
        c->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [weak = std::weak_ptr(c)](const boost::system::error_code& error) {
                                     auto c = weak.lock();
                                     if (!c || c->closed) return;
                                     c->waiting = false;
                                     if (error) {
                                         lost(c, std::make_exception_ptr(X11Error(X11Error::Kind::connectionLost,
                                                                                  "Lost the X connection: " + error.message())));
                                         return;
                                     }
                                     pump(c);
                                 });
    }
}

} // namespace

ScreenCapturer::ScreenCapturer(std::optional<std::string> display)
    : display_(std::move(display)), queue_(std::make_shared<SerialQueue>("veltrik.capture")) {}

ScreenCapturer::~ScreenCapturer() {
    stop();
    releaseSourceQueue(std::move(queue_));
}

void ScreenCapturer::start(Size size, std::int64_t fps, StartCompletion completion) {
    auto refuse = [this, &completion] {
        if (!completion) return;
        queue_->post([completion] { completion(std::make_exception_ptr(FrameSourceError(FrameSourceError::Code::stopped))); });
    };
    if (started_.exchange(true) || stopped_.load()) return refuse();
    const auto [w, h] = pictureSize(size);
    const double interval = frameInterval(fps);
    if (!queue_->post([this, w = w, h = h, interval, completion] { open(w, h, interval, completion); })) refuse();
}

void ScreenCapturer::open(int width, int height, double interval, const StartCompletion& completion) {
    auto finish = [&completion](std::exception_ptr error) {
        if (completion) completion(std::move(error));
    };
    if (stopped_.load()) return finish(std::make_exception_ptr(FrameSourceError(FrameSourceError::Code::stopped)));
    PictureThreads::raiseCurrent("capture");
    CapturePtr capture;
    std::exception_ptr failure;
    try {
        auto grabber = openScreenGrabber(display_);
        capture = std::make_shared<Capture>(this, queue_->context(), std::move(grabber), width, height, interval);
        capture->warmUp();
    } catch (const X11Error& e) {
        failure = e.kind() == X11Error::Kind::noDisplay
                      ? std::make_exception_ptr(FrameSourceError(FrameSourceError::Code::noDisplay))
                      : std::current_exception();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // Handed on only once the handler has let go of it: the receiver, on another thread, then holds
    // it alone and lets it go last, which the thread sanitizer can follow.
    if (failure) return finish(std::move(failure));
    capture_ = capture;
    finish(nullptr);
    // The completion may have stopped the capturer already; then the capture is closed.
    if (!capture->closed) pump(capture);
}

void ScreenCapturer::stop() {
    if (stopped_.exchange(true)) return;
    // Runs after a start or a frame that is under way, so nothing calls out after this.
    queue_->runSync([this] {
        if (capture_) capture_->close();
        capture_.reset();
    });
    queue_->stop();
}

void ScreenCapturer::handFrame(const PixelBufferRef& buffer, double captureTime) {
    if (stopped_.load()) return;
    deliverFrame(buffer, captureTime);
}

void ScreenCapturer::reportDisplayChanged() {
    if (stopped_.load()) return;
    deliverDisplayChanged();
}

void ScreenCapturer::reportStopped(const std::exception_ptr& error) {
    capture_.reset();
    if (stopped_.load()) return;
    deliverStopped(error);
}

} // namespace veltrik
