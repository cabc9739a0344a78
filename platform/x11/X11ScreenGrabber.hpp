#pragma once

#include "platform/screen/ScreenGrabber.hpp"
#include "platform/x11/X11Error.hpp"

#include <memory>
#include <optional>
#include <string>

namespace veltrik {

using X11Image = ScreenImage;
using X11ScreenEvents = ScreenEvents;
using X11ScreenGrabber = ScreenGrabber;

// The XCB backend: MIT-SHM reads of the primary monitor's part of the root window, driven by
// DAMAGE. A grab reads only the rows that DAMAGE reported changed since the last grab, the whole
// monitor when no change was reported, at the first grab and after a resize. Throws X11Error.
std::unique_ptr<ScreenGrabber> openXcbScreenGrabber(const std::optional<std::string>& display = std::nullopt);

} // namespace veltrik
