#pragma once

#include "core/base/Geometry.hpp"
#include "platform/input/InputDevice.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace veltrik {

// Pointer and keyboard through mutter's remote-desktop session: absolute motion on the session's
// stream, evdev buttons, smooth scrolling (wheel buttons as discrete axis steps), keys with an evdev code by that code
// and every other keysym (text) by keysym, which mutter types in its own keymap, Shift included.
// `sessions` gives the session the screen is captured from; when that one closes the device takes
// the next. Throws WaylandSessionError (closed) when there is none, on opening and on any call.
//
// mutter gives its seat the session's keyboard and pointer only with their first event, and
// clients bind them only when told: whatever that first event carried reached no window (the first
// key of a session was lost, Shift and all). So opening announces both devices with events that
// change nothing, and the first real event waits until clients have had `settle` seconds to bind.
using MutterSessions = std::function<std::shared_ptr<MutterRemoteDesktopSession>()>;
std::unique_ptr<InputDevice> openMutterInputDevice(MutterSessions sessions, double settle = 0.1);

// Sessions for input alone: one opened when first asked for, shared by the devices that use it
// and ended with the last of them, and opened again once it has closed or ended. Throws
// WaylandSessionError when none can be opened.
MutterSessions ownMutterSessions(MutterSessionOptions options = {});

// Whether mutter's remote-desktop service is on the session bus (the environment's, or
// `busAddress`) with a keyboard and a pointer. Opens no session.
bool mutterInputAvailable(const std::string& busAddress = {});

// Where this process's remote-desktop input last put the pointer, in desktop pixels; none before
// it has moved it. Wayland lets no client read the pointer, and XWayland knows it only over X
// windows. Any thread.
std::optional<Point> mutterPointer();

} // namespace veltrik
