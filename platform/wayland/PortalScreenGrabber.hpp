#pragma once

#include "platform/screen/ScreenGrabber.hpp"
#include "platform/wayland/PortalSession.hpp"

#include <functional>
#include <memory>

namespace veltrik {

// The primary monitor through the desktop portal: the stream of the session `session` gives (the
// one the input goes through too), from the portal's own PipeWire remote, consumed as the
// PipeWire grabber does. A session the portal closed is asked for again with the next stream.
// Throws PortalError, or WaylandSessionError for the stream itself.
std::unique_ptr<ScreenGrabber> openPortalScreenGrabber(std::function<std::shared_ptr<PortalSession>()> session,
                                                       double firstFrameTimeout = 5);

} // namespace veltrik
