/*
 * Fills the table of shared objects and callbacks through which streaming reaches the screen,
 * encoder, input, window control, planner and relay. Shared objects are looked up while the table
 * is built; the callbacks run only when its holder calls them, so building it creates no source or
 * encoder.
 */
#include "helper/server/StreamingServices.hpp"

#include "core/dispatch/WorkerPool.hpp"
#include "helper/control/BigUI.hpp"
#include "helper/control/InputInjector.hpp"
#include "helper/control/WindowController.hpp"
#include "helper/control/WindowTracker.hpp"
#include "helper/server/CursorMonitor.hpp"
#include "helper/server/ScreenCapturer.hpp"
#include "helper/server/StreamEncoder.hpp"
#include "helper/server/SyntheticSource.hpp"
#include "helper/smart/SmartPlanner.hpp"
#include "helper/smart/SmartSelector.hpp"
#include "helper/smart/SmartServices.hpp"
#include "helper/server/DesktopPortal.hpp"
#include "relay/RelayBridge.hpp"
#include "relay/RelayDialer.hpp"

namespace veltrik {

StreamingServices StreamingServices::platform(std::shared_ptr<Executor> main) {
    StreamingServices s;
    // The screen's choice knows the desktop portal, should this desktop need it.
    desktopPortal();
    // Copied rather than moved, because the callbacks below capture `main` too and keep it alive.
    s.main = main;
    s.userInitiated = WorkerPool::userInitiated();
    s.bigUI = BigUI::shared();
    s.describeDisplay = [] { return describeMainDisplay(); };
    s.screenCaptureAllowed = [] { return screenCapturePreflight(); };
    // Asked anew at each call, so a changed answer is seen; an unset `trusted` function counts as
    // no.
    s.accessibilityTrusted = [] {
        const auto& smart = SmartServices::shared();
        return smart->trusted && smart->trusted();
    };
    // Gives a new source each time, which a restart needs: a ScreenCapturer refuses a second
    // start().
    s.makeSource = [](bool screen) -> std::shared_ptr<FrameSource> {
        if (screen) return std::make_shared<ScreenCapturer>();
        return std::make_shared<SyntheticSource>();
    };
    s.makeEncoder = [](HelperVideoCodec codec, int width, int height, int bitrate, int fps) {
        return StreamEncoder::make(codec, width, height, bitrate, fps);
    };
    s.makeInjector = [] { return InputInjector::make(); };
    s.makeCursorMonitor = [main] { return CursorMonitor::create(main); };
    s.makeWindowTracker = [main] { return WindowTracker::make(main); };
    s.makeWindowController = [main] { return WindowController::make(main); };
    s.makePlanner = [] { return SmartPlanner::make(); };
    s.selector = SmartSelector::shared();
    s.dialer = RelayDialer::shared();
    s.makeBridge = [](std::shared_ptr<RelayConnection> connection, Bytes leftover, std::uint16_t port) {
        return RelayBridge::make(std::move(connection), std::move(leftover), port);
    };
    // The SessionDelay is ignored here: whatever its kind, the work is posted after the seconds
    // given.
    s.schedule = [](SerialQueue& queue, double seconds, SessionDelay, std::function<void()> work) {
        return queue.postAfter(seconds, std::move(work));
    };
    return s;
}

} // namespace veltrik
