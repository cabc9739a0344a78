#pragma once

namespace veltrik {

// Whether the desktop is a Wayland session: XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is
// set. There DISPLAY names XWayland, whose X services never reach the monitor or native windows.
bool waylandSession();

} // namespace veltrik
