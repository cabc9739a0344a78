#pragma once

#include "platform/input/InputDevice.hpp"
#include "platform/wayland/PortalSession.hpp"

#include <functional>
#include <memory>

namespace veltrik {

// Pointer and keyboard through the desktop portal's remote-desktop session, as
// openRemoteDesktopInputDevice says. `sessions` gives the session the screen is captured from (the
// one PortalAccess keeps), and the next once that one closes. Throws PortalError when there is
// none, on opening and on any call.
using PortalSessions = std::function<std::shared_ptr<PortalSession>()>;
std::unique_ptr<InputDevice> openPortalInputDevice(PortalSessions sessions, double settle = 0.1);

} // namespace veltrik
