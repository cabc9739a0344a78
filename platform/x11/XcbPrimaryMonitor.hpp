#pragma once

#include "core/base/Geometry.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

namespace veltrik {

// The rectangle of the screen's primary monitor in root-window pixels: the RandR monitor marked
// primary (RandR 1.5), else the first monitor, else the CRTC of the primary output, else the first
// active CRTC; clipped to the root window. Nothing when RandR knows of none (the whole root is then
// the display).
std::optional<Rect> primaryMonitorBounds(xcb_connection_t* connection, const xcb_screen_t* screen);

// Asks for the RandR events that announce a change of monitors or outputs; the first event code
// of RandR, or nothing without the extension.
std::optional<std::uint8_t> watchMonitorChanges(xcb_connection_t* connection, xcb_window_t root);

} // namespace veltrik
