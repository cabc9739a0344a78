#pragma once

#include "platform/input/InputDevice.hpp"
#include "platform/wayland/PortalSession.hpp"

#include <memory>

namespace veltrik {

// Pointer and keyboard through the desktop portal's remote-desktop session, as
// openRemoteDesktopInputDevice says. Throws PortalError (closed) when the session is missing or
// closed, on opening and on any call once it has closed.
std::unique_ptr<InputDevice> openPortalInputDevice(std::shared_ptr<PortalSession> session, double settle = 0.1);

} // namespace veltrik
