#pragma once

#include "core/dispatch/Executor.hpp"
#include "core/dispatch/SerialQueue.hpp"
#include "core/base/Bytes.hpp"
#include "core/model/HelperCursorImage.hpp"
#include "core/model/HelperDisplayMapping.hpp"
#include "platform/x11/X11Pointer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace veltrik {

// Reports the pointer apart from the video: its position in video pixels 60 times a second and
// the cursor image 30 times a second, each only when it changed. Everything but construction
// runs on the main executor: fields, start, stop and the callbacks.
class CursorMonitor : public std::enable_shared_from_this<CursorMonitor> {
public:
    // Opens the pointer reader on the main thread; the default opens $DISPLAY through XCB.
    using PointerOpener = std::function<std::unique_ptr<X11Pointer>()>;

    static std::shared_ptr<CursorMonitor> create(std::shared_ptr<Executor> main, PointerOpener open = {});
    ~CursorMonitor();

    HelperDisplayMapping mapping{{1, 1}, {0, 0}, {1, 1}};
    std::function<void(double x, double y)> onPosition;
    std::function<void(const HelperCursorImage& image)> onImage;

    // Reports position and image afresh at the next samples; keeps a timer that already runs.
    void start();
    void stop();
    bool running() const { return running_; }

    // One timer firing: position, then every second firing the image.
    void tick();
    void sampleImage();
    std::int64_t ticks() const { return tick_; }

    // The image is drawn at twice the cursor's size; X has no points, so a pixel counts as one.
    static constexpr float imageScale = 2.0f;
    static constexpr int maxImageSide = 512;

    CursorMonitor(std::shared_ptr<Executor> main, PointerOpener open);

private:
    bool ensurePointer();

    std::shared_ptr<Executor> main_;
    PointerOpener open_;
    std::unique_ptr<X11Pointer> pointer_;
    std::int64_t lastOpenTick_ = 0;
    bool triedOpen_ = false;
    std::unique_ptr<SerialQueue> timerQueue_;
    Timer timer_;
    bool running_ = false;
    std::int64_t tick_ = 0;
    std::optional<Point> lastPosition_;
    std::optional<Bytes> lastPixels_;
    std::optional<X11CursorImage> lastCursor_; // the cursor image that gave lastPixels_
};

} // namespace veltrik
