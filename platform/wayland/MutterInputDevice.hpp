#pragma once

#include "platform/input/InputDevice.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"

#include <memory>

namespace veltrik {

// Pointer and keyboard through mutter's remote-desktop session: absolute motion on the session's
// stream, evdev buttons, wheel clicks as discrete axis steps, keys with an evdev code by that code
// and every other keysym (text) by keysym, which mutter types in its own keymap, Shift included.
// Throws WaylandSessionError (closed) when the session is missing or closed, on opening and on any
// call once it has closed.
//
// mutter gives its seat the session's keyboard and pointer only with their first event, and
// clients bind them only when told: whatever that first event carried reached no window (the first
// key of a session was lost, Shift and all). So opening announces both devices with events that
// change nothing, and the first real event waits until clients have had `settle` seconds to bind.
std::unique_ptr<InputDevice> openMutterInputDevice(std::shared_ptr<MutterRemoteDesktopSession> session,
                                                   double settle = 0.1);

} // namespace veltrik
