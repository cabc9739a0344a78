#pragma once

#include "core/base/Geometry.hpp"

#include <optional>
#include <string>

namespace veltrik {

// The main display as a stream is fitted to it: its bounds in points and its size in pixels.
struct DisplayDescription {
    Point origin;
    Size points;
    Size pixels;

    bool operator==(const DisplayDescription&) const = default;
};

// The X server's primary monitor (as RandR reports monitors and outputs), else the whole screen;
// the same rectangle the screen capture reads. X has no points: points are pixels. On a Wayland
// session without a named display, mutter's primary monitor (points are pixels too). Nothing when
// no display can be opened.
std::optional<DisplayDescription> describeMainDisplay(const std::optional<std::string>& display = std::nullopt);

// Screen capture is allowed when the display opens and a shared-memory capture of it works; on a
// Wayland session without a named display, when the compositor's stream delivers pictures.
bool screenCapturePreflight(const std::optional<std::string>& display = std::nullopt);

} // namespace veltrik
