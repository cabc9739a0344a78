#pragma once

#include "core/base/Geometry.hpp"
#include "platform/input/InputDevice.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace veltrik {

// Pointer and keyboard through mutter's remote-desktop session, as openRemoteDesktopInputDevice
// says. `sessions` gives the session the screen is captured from; when that one closes the device
// takes the next. Throws WaylandSessionError (closed) when there is none, on opening and on any call.
using MutterSessions = std::function<std::shared_ptr<MutterRemoteDesktopSession>()>;
std::unique_ptr<InputDevice> openMutterInputDevice(MutterSessions sessions, double settle = 0.1);

// Sessions for input alone: one opened when first asked for, and again once it has closed. Throws
// WaylandSessionError when none can be opened.
MutterSessions ownMutterSessions(MutterSessionOptions options = {});

// remoteDesktopPointer(): where this process's remote-desktop input last put the pointer.
std::optional<Point> mutterPointer();

} // namespace veltrik
