#pragma once

#include "platform/display/DisplayModes.hpp"
#include "platform/input/InputDevice.hpp"
#include "platform/screen/ScreenGrabber.hpp"
#include "platform/windows/WindowSystem.hpp"
#include "platform/wayland/PortalAccess.hpp"

#include <memory>
#include <optional>
#include <string>

namespace veltrik {

// The kind of desktop session the helper runs in, from the environment the login set.
enum class DesktopKind {
    none,    // no display at all
    x11,     // DISPLAY only
    wayland, // XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set (DISPLAY, if any, is XWayland)
};
DesktopKind desktopKind();

// The desktop portal the helper would use on a Wayland session where mutter's services do not
// answer (KDE Plasma, the wlroots desktops), with its restore token kept in the helper's settings.
// Without one the portal is not tried.
void setDesktopPortal(std::shared_ptr<PortalAccess> portal);
// That portal, when it serves this Wayland session: no mutter screen cast is on the session bus,
// and the portal is (running, or started by the bus when called).
std::shared_ptr<PortalAccess> waylandPortal();

// The one place that chooses how the screen is read. A named X display is read through X.
// Otherwise a Wayland session is read through its compositor's own screen cast (mutter's) where
// it answers, else through the desktop portal, and never through XWayland, whose root window
// holds no picture; an X11 session through X; with no display at all it throws X11Error
// noDisplay. A Wayland session where no backend works throws WaylandSessionError, whose text is
// waylandScreenProblem()'s line. Each result is remembered for screenCaptureWorks() and
// screenProblem().
std::unique_ptr<ScreenGrabber> openScreenGrabber(const std::optional<std::string>& x11Display = std::nullopt);

// The one place that chooses how input is posted. A named X display, or an X11 session: XTest.
// A Wayland session: XTest would reach X clients only, and without focusing them, so it is never
// used; input goes through the compositor's remote-desktop service (mutter's) where it answers,
// else through the desktop portal's session that the screen comes through too, and throws
// WaylandSessionError (PortalError through the portal: noRemoteDesktop where the portal shares the
// screen through a screen cast alone) where there is none. inputWorks() says whether the session's
// input device can post (on Wayland: the service is there with a keyboard and a pointer, and the
// screen cast its absolute motion goes on works).
std::unique_ptr<InputDevice> openInputDevice(const std::optional<std::string>& x11Display = std::nullopt);
bool inputWorks();

// The one place that chooses how display modes are read and switched: mutter's display
// configuration on a Wayland session (XWayland's RandR changes nothing on the monitor), else
// XRandR on $DISPLAY.
std::shared_ptr<DisplayModes> openDisplayModes();

// The one place that chooses how windows are listed and moved: EWMH on $DISPLAY (on a Wayland
// session that is XWayland's, which knows the X clients' windows only).
std::unique_ptr<WindowSystem> openWindowSystem();

// On a Wayland session: whether a stream of the screen delivers pictures. Known from the last
// grabber opened; without one, or a while after a failure, a short stream is opened to find out.
// Through the portal no stream is opened to find out (it would bring up the desktop's dialog):
// capture may run unless the user refused it or the portal failed it.
bool waylandScreenCaptureWorks();

// On GNOME: the user stopped sharing the screen (the top bar's "stop"). Like a refusal in the
// portal's dialog it holds until the user asks to share again: no screen is opened (the screen
// cast works no more) and input stops, the helper's own input session included.
bool screenSharingStoppedByUser();
// The user asked to share the screen again (the helper's action, or a new pairing).
void allowScreenSharingAgain();

// Why the screen cannot be captured on this Wayland session, in one line that says it is a Wayland
// session and what is needed; nothing when capture works or the session is not Wayland.
std::optional<std::string> screenProblem();

} // namespace veltrik
