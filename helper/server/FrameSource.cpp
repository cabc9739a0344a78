/*
 * Holds what the frame sources share: thread-safe callback slots, the way to let a queue go, and
 * the arithmetic for picture size, thread count and frame interval. A source passes its pictures
 * and events to the deliver methods, which copy the slot under mutex_ and call the copy after
 * unlocking. A callback may therefore replace the callbacks without deadlocking on that mutex.
 */
#include "helper/server/FrameSource.hpp"

#include "core/dispatch/SerialQueue.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace veltrik {

namespace {

const char* text(FrameSourceError::Code code) {
    switch (code) {
    case FrameSourceError::Code::noDisplay: return "No display";
    case FrameSourceError::Code::stopped: return "Capture stopped before it started";
    }
    return "Capture failed";
}

} // namespace

FrameSourceError::FrameSourceError(Code code) : std::runtime_error(text(code)), code_(code) {}

void releaseSourceQueue(std::shared_ptr<SerialQueue> queue) {
    if (!queue) return;
    // Dropped from its own thread, the queue hands its thread to a reaper that joins it.
    queue->stop();
}

std::string errorDescription(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// An empty function is stored as a null pointer, which the deliver methods skip.
template <class Callback>
void FrameSource::store(std::shared_ptr<const Callback>& slot, Callback callback) {
    auto shared = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
    std::lock_guard lock(mutex_);
    slot = std::move(shared);
}

// The callback is called outside the lock, from a copy that a concurrent change cannot free.
template <class Callback>
std::shared_ptr<const Callback> FrameSource::load(const std::shared_ptr<const Callback>& slot) {
    std::lock_guard lock(mutex_);
    return slot;
}

void FrameSource::setOnFrame(FrameCallback callback) { store(onFrame_, std::move(callback)); }
void FrameSource::setOnStopped(StopCallback callback) { store(onStopped_, std::move(callback)); }
void FrameSource::setOnDisplayChanged(DisplayChangeCallback callback) { store(onDisplayChanged_, std::move(callback)); }

void FrameSource::letGo() {
    // Cleared first, so events that come while stop runs find no callback; one already running
    // still finishes.
    setOnFrame(nullptr);
    setOnStopped(nullptr);
    setOnDisplayChanged(nullptr);
    stop();
}

void FrameSource::deliverFrame(const PixelBufferRef& buffer, double captureTime) {
    if (auto callback = load(onFrame_)) (*callback)(buffer, captureTime);
}

void FrameSource::deliverStopped(std::exception_ptr error) {
    if (auto callback = load(onStopped_)) (*callback)(std::move(error));
}

void FrameSource::deliverDisplayChanged() {
    if (auto callback = load(onDisplayChanged_)) (*callback)();
}

std::pair<int, int> FrameSource::pictureSize(Size size) {
    // 4:2:0 pictures need even sides; NaN and absurd sizes land on the bounds.
    auto side = [](double v) {
        // Written as a negation because a comparison with NaN is false, so NaN lands here.
        if (!(v >= 2)) return 2;
        if (v > 16384) return 16384;
        // Clearing the lowest bit rounds down to even: 1365.7 gives 1365, then 1364.
        return int(std::floor(v)) & ~1;
    };
    return {side(size.width), side(size.height)};
}

int FrameSource::conversionThreads(int width, int height) {
    const int cores = int(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the count is unknown, which also ends here.
    if (cores < 8) return 1;
    const double megapixels = double(std::max(width, 0)) * double(std::max(height, 0)) / 1e6;
    // 3840 x 2160 is 8.29 megapixels, which gives 3.3 and so 3 threads. With 8 cores the cap is 4,
    // from 12 cores on it is 6.
    return std::clamp(int(std::lround(megapixels / 2.5)), 1, std::min(cores / 2, 6));
}

double FrameSource::frameInterval(std::int64_t fps) { return 1.0 / double(fps < 1 ? 1 : fps); }

} // namespace veltrik
