#pragma once

#include "platform/atspi/Accessibility.hpp"

#include <memory>

namespace veltrik {

// The AT-SPI 2 backend. libatspi is not thread-safe, so every call runs on one thread of the
// backend's own, which also runs the event loop the focus events arrive on; callers wait for it
// with a deadline. Each D-Bus call is bounded by a 0.3 s timeout. Without an accessibility bus
// every read fails soft. Reads the environment ($DISPLAY, $DBUS_SESSION_BUS_ADDRESS) when made.
std::shared_ptr<Accessibility> makeAtspiAccessibility();

} // namespace veltrik
