// A client session's capture recovery (test-pattern fall back, retries, the Screen Recording
// restart) and its close.
#include "helper/server/ClientSession.hpp"

#include "core/model/PermissionPolicy.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/video/BigUIRestorePolicy.hpp"
#include "helper/base/Console.hpp"
#include "helper/control/BigUI.hpp"
#include "helper/control/InputInjector.hpp"
#include "helper/control/WindowController.hpp"
#include "helper/control/WindowTracker.hpp"
#include "helper/server/CursorMonitor.hpp"
#include "helper/server/FrameSource.hpp"
#include "helper/server/HelperServer.hpp"
#include "helper/server/SessionText.hpp"

namespace veltrik {

// Start results and failures of a source arrive here, are matched against the current generation,
// and work that changes the stream is posted to the server's queue. A failed screen source is
// swapped for a synthetic one within the same generation, and a delayed retry then checks whether
// the screen may be captured. That retry goes through startStreaming, whose new generation makes
// leftover callbacks and timers of the old one return early. captureRetries_ carries the attempt
// count across these restarts. close sets closed_ before it dismantles anything, because the
// guards in the other methods read it.
void ClientSession::captureStarted(const std::shared_ptr<FrameSource>& source, std::int64_t generation, Size size,
                                   const DisplayDescription& display) {
    const std::string kind(source->kind());
    debugLog("Capture started: " + kind + " " + SessionText::number(std::int64_t(size.width)) + "x" +
             SessionText::number(std::int64_t(size.height)));
    if (kind != "screen") return;
    // A source that a restart has replaced in the meantime tells nothing about the current stream.
    if (closed() || generation != generation_.load()) return;
    // A display that changed after the stream described it and before the capture watched it is
    // seen here, before the first picture.
    if (describeDisplay() != display) displayChanged(generation);
    // The retry count belongs to the server's queue, so the reset is posted there; the generation
    // is compared again because a restart may run first.
    queue_->post([self = shared_from_this(), generation] {
        if (generation == self->generation_.load()) self->captureRetries_ = 0;
    });
    auto server = server_.lock();
    if (server && server->onCaptureResult) server->onCaptureResult(true);
}

void ClientSession::captureFailed(const std::shared_ptr<FrameSource>& source, std::int64_t generation,
                                  const std::string& error, const DisplayDescription& display) {
    debugLog("Capture failed (" + error + "); using the test pattern");
    permissionsLog("screen capture failed: " + error);
    // A late report from a replaced stream must not tell the server that the current capture
    // failed.
    if (closed() || generation != generation_.load()) return;
    if (source->kind() == "screen") {
        auto server = server_.lock();
        if (server && server->onCaptureResult) server->onCaptureResult(false);
    }
    queue_->post([self = shared_from_this(), source, generation, display] {
        self->fallBackToTestPattern(source, generation, display);
    });
}

void ClientSession::fallBackToTestPattern(const std::shared_ptr<FrameSource>& failed, std::int64_t generation,
                                          const DisplayDescription& display) {
    // Checked again because a restart or close can run between the post and this call. A failed
    // test pattern is not replaced by another, which could repeat without end.
    if (closed() || generation != generation_.load() || failed->kind() != "screen") return;
    auto synthetic = services_->makeSource(false);
    {
        std::lock_guard hold(lock_);
        // Only the source that failed is replaced (a capture may report failing twice).
        if (stream_.generation != generation || stream_.source != failed) return;
        // Generation, encoder, codec and size stay as they are, so pictures from the new source
        // still pass the checks in handleFrame.
        stream_.source = synthetic;
    }
    // Done after the lock is released, since stopping a source can wait for a callback that wants
    // it.
    failed->letGo();
    sendServerHello(std::string(synthetic->kind()), display);
    queue_->post([self = shared_from_this()] { self->sendPermissionState(); });
    scheduleCaptureRetry(generation);
    startSource(synthetic, generation, display);
}

void ClientSession::scheduleCaptureRetry(std::int64_t generation) {
    const double delay = PermissionPolicy::captureRetryDelay(captureRetries_);
    std::weak_ptr<ClientSession> weak = weak_from_this();
    // The timer holds only a weak reference, so a pending retry does not keep an ended session
    // alive.
    services_->schedule(*queue_, delay, SessionDelay::captureRetry, [weak, generation] {
        if (auto self = weak.lock()) self->retryCapture(generation);
    });
}

void ClientSession::retryCapture(std::int64_t generation) {
    if (closed() || generation != generation_.load()) return;
    auto source = currentSource();
    // The chain of retries ends here once the stream no longer runs on the test pattern.
    if (!source || source->kind() != "synthetic") return;
    auto server = server_.lock();
    const bool forced = server && server->options.forceSynthetic;
    if (services_->screenCaptureAllowed() && !forced) {
        // Raised before the restart, because the next delay is computed from it: after a first
        // failed retry the count is 1, and scheduleCaptureRetry asks for captureRetryDelay(1).
        // Checks that find capture not allowed leave the count, and so the delay's input,
        // unchanged.
        ++captureRetries_;
        permissionsLog("retrying screen capture (attempt " + SessionText::number(captureRetries_) + ")");
        startStreaming(lastMax_.first, lastMax_.second);
    } else {
        scheduleCaptureRetry(generation);
    }
}

void ClientSession::restartForScreenRecording() {
    if (closed()) return;
    auto source = currentSource();
    if (!source || source->kind() != "synthetic") return;
    auto server = server_.lock();
    if (server && server->options.forceSynthetic) return;
    // If this restart fails too, the delays begin again from a count of 0.
    captureRetries_ = 0;
    permissionsLog("Screen Recording on; restarting capture");
    startStreaming(lastMax_.first, lastMax_.second);
}

void ClientSession::close() {
    // The exchange lets one caller through, whichever thread it is on; later calls return without
    // touching anything.
    if (closed_.exchange(true)) return;
    {
        // Recognition waiting for a first picture gives up now.
        std::lock_guard hold(lock_);
        // Taking the lock closes a gap: a waiter has either not yet tested closed() and will see
        // it true, or is already waiting and gets this notification.
        pictureArrived_.notify_all();
    }
    timer_.cancel();
    timer_ = Timer();
    stopStream();
    if (injector_) {
        injector_->releaseAll();
        injector_.reset();
    }
    auto& bigUI = services_->bigUI;
    // endKind_ must hold its final value by now. When the policy names neither an immediate nor a
    // delayed restore, Big UI is left as it is.
    const auto restore = BigUIRestorePolicy::action(endKind_);
    if (std::holds_alternative<BigUIRestoreAction::Now>(restore.value)) {
        // The switch itself runs on Big UI's queue: this queue must not wait for a mode change.
        bigUI->restoreSoon();
    } else if (const auto* later = std::get_if<BigUIRestoreAction::AfterGrace>(&restore.value)) {
        bigUI->scheduleRestore(later->delay);
    }
    // The monitors belong to the main thread; they are stopped and let go there.
    services_->main->post([self = shared_from_this()] {
        if (self->cursor_) {
            self->cursor_->stop();
            self->cursor_->onPosition = nullptr;
            self->cursor_->onImage = nullptr;
        }
        if (self->windows_) {
            self->windows_->stop();
            self->windows_->onInfo = nullptr;
        }
        if (self->windowControl_) {
            self->windowControl_->onChanged = nullptr;
            self->windowControl_->onUndone = nullptr;
            self->windowControl_->onSelection = nullptr;
        }
        self->cursor_.reset();
        self->windows_.reset();
        self->windowControl_.reset();
    });
    if (auto server = server_.lock()) server->sessionEnded(shared_from_this());
}

} // namespace veltrik
