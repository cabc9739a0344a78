#pragma once

#include "platform/input/InputDevice.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"

#include <memory>

namespace veltrik {

// Pointer and keyboard through mutter's remote-desktop session, as openRemoteDesktopInputDevice
// says. Throws WaylandSessionError (closed) when the session is missing or closed, on opening and
// on any call once it has closed.
std::unique_ptr<InputDevice> openMutterInputDevice(std::shared_ptr<MutterRemoteDesktopSession> session,
                                                   double settle = 0.1);

} // namespace veltrik
