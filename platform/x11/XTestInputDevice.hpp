#pragma once

#include "platform/input/InputDevice.hpp"
#include "platform/x11/X11Error.hpp"

#include <memory>
#include <optional>
#include <string>

namespace veltrik {

// XTest on its own XCB connection to `display` ($DISPLAY when none). Throws X11Error when the
// display cannot be opened or lacks XTEST. Spare keycodes still bound are unbound on destruction.
std::unique_ptr<InputDevice> openXTestInputDevice(const std::optional<std::string>& display = std::nullopt);

} // namespace veltrik
