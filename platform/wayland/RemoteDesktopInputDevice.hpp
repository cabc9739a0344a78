#pragma once

#include "core/base/Geometry.hpp"
#include "platform/input/InputDevice.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace veltrik {

// The input calls of a remote-desktop session: mutter's own, or the desktop portal's. Each throws
// a std::runtime_error when the session refused or could not take it; closed() says whether the
// session has ended.
class RemoteDesktopCalls {
public:
    virtual ~RemoteDesktopCalls() = default;
    // In the stream's pixels, from the recorded monitor's top-left corner.
    virtual void pointerMotionAbsolute(double x, double y) = 0;
    virtual void pointerMotionRelative(double dx, double dy) = 0;
    virtual void pointerButton(std::int32_t evdevButton, bool down) = 0;
    // Axis 0 vertical, 1 horizontal; up and left are negative steps.
    virtual void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) = 0;
    // Smooth scrolling in pixels, positive down and right; `finish` ends the gesture. Continuous,
    // not finger: the controller's scrolling carries its own momentum, so clients must not add
    // theirs at the end of the gesture.
    virtual void pointerAxis(double dx, double dy, bool finish) = 0;
    virtual void keyboardKeycode(std::uint32_t evdevKey, bool down) = 0;
    virtual void keyboardKeysym(std::uint32_t keysym, bool down) = 0;
    virtual bool closed() const = 0;
    // Whether `error`, thrown by a call, says the session has ended.
    virtual bool endedBy(const std::runtime_error& error) const = 0;
    // The recorded monitor's top-left corner in the desktop.
    virtual int left() const = 0;
    virtual int top() const = 0;
};

// The calls of the session there is now (the screen's, which is made anew when its stream
// restarts); throws the session's error when there is none.
using RemoteDesktopSessions = std::function<std::unique_ptr<RemoteDesktopCalls>()>;

// Pointer and keyboard through a remote-desktop session: absolute motion on the session's stream,
// evdev buttons, smooth scrolling (wheel buttons as discrete axis steps), keys with an evdev code by that code and
// every other keysym (text) by keysym, which the compositor types in its own keymap, Shift
// included. A session that has closed is followed by the one there is now, so the event that
// found it closed is not lost; calls throw the session's error when there is none.
//
// mutter gives its seat the session's keyboard and pointer only with their first event, and
// clients bind them only when told: whatever that first event carried reached no window (the first
// key of a session was lost, Shift and all). So opening announces both devices with events that
// change nothing, and the first real event waits until clients have had `settle` seconds to bind.
std::unique_ptr<InputDevice> openRemoteDesktopInputDevice(RemoteDesktopSessions sessions, double settle);

// Where this process's remote-desktop input last put the pointer, in desktop pixels; none before
// it has moved it. Wayland lets no client read the pointer, and XWayland knows it only over X
// windows. Any thread.
std::optional<Point> remoteDesktopPointer();

} // namespace veltrik
