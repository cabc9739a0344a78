#pragma once

#include "helper/server/FrameSource.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace veltrik {

class SerialQueue;

// Captures the screen of the desktop session (openScreenGrabber: the X root window through shared
// memory, or a Wayland compositor's screen cast), only when it changed, at most `fps` times a
// second, scaled and converted to I420 for the encoder. Only the rows that changed
// are read and, in recycled pictures of the screen's own size, converted. The cursor is not in the
// pictures: it travels separately.
class ScreenCapturer final : public FrameSource {
public:
    // At most this many pictures are out at once; a change waits while the receiver holds them.
    static constexpr int maxBuffersInFlight = 5;

    // `display` names an X display; without one, the session's own screen at start.
    explicit ScreenCapturer(std::optional<std::string> display = std::nullopt);
    ~ScreenCapturer() override;

    std::string_view kind() const override { return "screen"; }
    // Completes once capture runs (the first picture follows at once), or fails with
    // FrameSourceError "No display" when no display is named, or with the backend's error
    // unchanged. A capture that later stops by itself (the display went away) writes the console line
    // "Capture stopped: " and the error, and calls the stop callback. When the primary monitor
    // changes its size or place (another program ran xrandr, a new primary output), the display
    // change callback comes before the first picture of it.
    void start(Size size, std::int64_t fps, StartCompletion completion) override;
    // Ends capture and closes the connection; waits for a callback that is running.
    void stop() override;

    struct Capture;
    // For the running capture, on the capture queue.
    void handFrame(const PixelBufferRef& buffer, double captureTime);
    void reportStopped(const std::exception_ptr& error);
    void reportDisplayChanged();

private:
    void open(int width, int height, double interval, const StartCompletion& completion);

    std::optional<std::string> display_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Capture> capture_; // queue only
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
};

} // namespace veltrik
