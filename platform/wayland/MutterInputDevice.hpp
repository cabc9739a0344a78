#pragma once

#include "core/base/Geometry.hpp"
#include "platform/input/InputDevice.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veltrik {

// Pointer and keyboard through mutter's remote-desktop session, as openRemoteDesktopInputDevice
// says. `sessions` gives the session the screen is captured from; when that one closes the device
// takes the next. Throws WaylandSessionError (closed) when there is none, on opening and on any call.
using MutterSessions = std::function<std::shared_ptr<MutterRemoteDesktopSession>()>;
std::unique_ptr<InputDevice> openMutterInputDevice(MutterSessions sessions, double settle = 0.1);

// Sessions for input alone: one opened when first asked for, shared by the devices that use it
// and ended with the last of them, and opened again once it has closed or ended. Throws
// WaylandSessionError when none can be opened.
MutterSessions ownMutterSessions(MutterSessionOptions options = {});

// Whether mutter's remote-desktop service is on the session bus (the environment's, or
// `busAddress`) with a keyboard and a pointer. Opens no session.
bool mutterInputAvailable(const std::string& busAddress = {});

// remoteDesktopPointer(): where this process's remote-desktop input last put the pointer.
std::optional<Point> mutterPointer();

} // namespace veltrik
