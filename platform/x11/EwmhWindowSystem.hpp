#pragma once

#include "platform/windows/WindowSystem.hpp"

#include <memory>
#include <optional>
#include <string>

namespace veltrik {

// EWMH over the window system's own XCB connection to $DISPLAY (or `display`), opened on first use
// and again after it broke. Without a window manager windows are moved by plain configuration.
std::unique_ptr<WindowSystem> makeEwmhWindowSystem(std::optional<std::string> display = std::nullopt);

} // namespace veltrik
