#pragma once

#include "core/dispatch/Executor.hpp"
#include "core/dispatch/SerialQueue.hpp"
#include "core/base/Bytes.hpp"
#include "core/model/HelperVideoCodec.hpp"
#include "helper/server/DisplayDescription.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace veltrik {

class BigUI;
class CursorMonitor;
class FrameSource;
class InputInjector;
class RelayBridge;
class RelayConnection;
class RelayDialer;
class SmartPlanner;
class SmartSelector;
class StreamEncoder;
class WindowController;
class WindowTracker;

// The delays a session arms, told apart so that tests can shorten them.
enum class SessionDelay : std::uint8_t {
    captureRetry, // min(5 · 2^n, 60) s while on the test pattern
    bigUIRestart, // 1.2 s after a display-mode change
    byeDeadline,  // how long a closing bye may take before the connection is cut
};

// Everything the server and its sessions take from the platform and the neighbouring services.
// platform() gives the helper's own; tests replace members with fakes.
struct StreamingServices {
    // The main thread: cursor monitor, window tracker and controller, the start of smart selection.
    std::shared_ptr<Executor> main;
    // Where smart selection and planning run, several at once.
    std::shared_ptr<Executor> userInitiated;
    std::shared_ptr<BigUI> bigUI;

    // The main display; nothing without one.
    std::function<std::optional<DisplayDescription>()> describeDisplay;
    // Whether screen capture may run (checked before every stream and capture retry).
    std::function<bool()> screenCaptureAllowed;
    // Whether the accessibility tree may be used (chooses the smart-selection road).
    std::function<bool()> accessibilityTrusted;

    // A new frame source: the screen when `screen` is true, else the test pattern.
    std::function<std::shared_ptr<FrameSource>(bool screen)> makeSource;
    // A new encoder; throws when it cannot be made.
    std::function<std::shared_ptr<StreamEncoder>(HelperVideoCodec, int width, int height, int bitrate, int fps)>
        makeEncoder;
    std::function<std::shared_ptr<InputInjector>()> makeInjector;
    // Made on the main thread; may give nothing where there is no pointer to follow.
    std::function<std::shared_ptr<CursorMonitor>()> makeCursorMonitor;
    std::function<std::shared_ptr<WindowTracker>()> makeWindowTracker;
    std::function<std::shared_ptr<WindowController>()> makeWindowController;
    std::function<std::shared_ptr<SmartPlanner>()> makePlanner;
    std::shared_ptr<SmartSelector> selector;

    std::shared_ptr<RelayDialer> dialer;
    std::function<std::shared_ptr<RelayBridge>(std::shared_ptr<RelayConnection>, Bytes leftover, std::uint16_t port)>
        makeBridge;

    // Runs work on the queue `seconds` from now.
    std::function<Timer(SerialQueue& queue, double seconds, SessionDelay what, std::function<void()> work)> schedule;

    // The helper's own services, with `main` as the main thread.
    static StreamingServices platform(std::shared_ptr<Executor> main);
};

} // namespace veltrik
