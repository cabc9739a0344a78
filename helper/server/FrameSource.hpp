#pragma once

#include "core/base/Geometry.hpp"
#include "core/video/PixelBuffer.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace veltrik {

class SerialQueue;

// Why a frame source could not start.
class FrameSourceError : public std::runtime_error {
public:
    enum class Code : int {
        noDisplay = 1, // "No display"
        stopped = 2,   // stop came before the start had finished
    };
    static constexpr std::string_view domain = "Quorvantel Helper";

    explicit FrameSourceError(Code code);
    Code code() const { return code_; }

private:
    Code code_;
};

// Stops a source's queue and lets it go, also from the queue's own thread (a source may be
// destroyed from within its own callback): the queue then has its thread joined once the item ends.
void releaseSourceQueue(std::shared_ptr<SerialQueue> queue);

// The text of an error handed over as an exception_ptr ("unknown error" for a foreign type).
std::string errorDescription(const std::exception_ptr& error);

// Produces the uncompressed pictures a session encodes: the screen, or the test pattern. Each
// source is started once and stopped once.
//
// Callbacks run on the source's own serial queue, never two at once. `stop` waits for a callback
// that is running, so none runs after it returns; the owner must therefore not hold a lock in
// `stop` that its callbacks take.
class FrameSource {
public:
    // A picture (I420, BT.601 limited range, the requested size) and its capture time in
    // HostClock seconds. The buffer stays valid for as long as the receiver keeps it.
    using FrameCallback = std::function<void(const PixelBufferRef& buffer, double captureTime)>;
    // Called with nullptr on success or with the error, exactly once, on the source's queue.
    using StartCompletion = std::function<void(std::exception_ptr error)>;
    // A running source that stopped by itself (the display went away).
    using StopCallback = std::function<void(std::exception_ptr error)>;
    // The display a running source shows changed its size or place: its pictures from now on show
    // the new display in the old frame. Called before the first such picture.
    using DisplayChangeCallback = std::function<void()>;

    virtual ~FrameSource() = default;

    // "screen" or "synthetic".
    virtual std::string_view kind() const = 0;
    // Set before start, cleared before stop; safe from any thread.
    void setOnFrame(FrameCallback callback);
    void setOnStopped(StopCallback callback);
    void setOnDisplayChanged(DisplayChangeCallback callback);

    // Returns at once; `size` in pixels (whole pixels, rounded down to even sides of at least 2),
    // `fps` below 1 counts as 1.
    virtual void start(Size size, std::int64_t fps, StartCompletion completion) = 0;
    virtual void stop() = 0;
    // What an owner does when it drops the source: clears every callback, then stops it.
    void letGo();

    // The picture size a requested size gives, and the frame interval of a rate.
    static std::pair<int, int> pictureSize(Size size);
    static double frameInterval(std::int64_t fps);
    // Threads for converting a picture of this size to I420: about one per 2.5 megapixels (a
    // 1920 x 1080 picture converts in about half a millisecond on one), so a large screen
    // converts as fast as 1920 x 1080 and every thread woken has work enough to pay for it.
    static int conversionThreads(int width, int height);

protected:
    // Must be the last thing the caller does with the source: the callback may destroy it.
    void deliverFrame(const PixelBufferRef& buffer, double captureTime);
    void deliverStopped(std::exception_ptr error);
    void deliverDisplayChanged();

private:
    template <class Callback> void store(std::shared_ptr<const Callback>& slot, Callback callback);
    template <class Callback> std::shared_ptr<const Callback> load(const std::shared_ptr<const Callback>& slot);

    std::mutex mutex_;
    std::shared_ptr<const FrameCallback> onFrame_;
    std::shared_ptr<const StopCallback> onStopped_;
    std::shared_ptr<const DisplayChangeCallback> onDisplayChanged_;
};

} // namespace veltrik
