#include "platform/desktop/DesktopSession.hpp"

#include "platform/wayland/MutterInputDevice.hpp"
#include "platform/wayland/PipeWireScreenGrabber.hpp"
#include "platform/wayland/PortalInputDevice.hpp"
#include "platform/wayland/PortalScreenGrabber.hpp"
#include "platform/wayland/SessionBus.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"
#include "platform/x11/XTestInputDevice.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace veltrik {

namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A failed check is repeated only this long after the last one, and a good one not at all while
// the same service runs: each opens a screen cast, which the desktop may show to the user.
constexpr std::chrono::seconds recheckAfter{10};

struct WaylandCaptureState {
    std::mutex mutex;
    std::string service; // the bus and the screen-cast service's owner the result holds for
    std::optional<bool> works;
    std::optional<std::string> problem;
    std::chrono::steady_clock::time_point checked;
};

WaylandCaptureState& waylandState() {
    static WaylandCaptureState state;
    return state;
}

// The session bus and who owns the screen-cast service on it now: a result holds while these stay.
std::string screenCastService() {
    std::string problem;
    GDBusConnection* bus = connectSessionBus("", problem);
    if (!bus) return "";
    std::string service = g_dbus_connection_get_unique_name(bus) ? compositorOwner(bus, "org.gnome.Mutter.ScreenCast", problem) : "";
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) service = std::string(address) + " " + service;
    g_free(address);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return service;
}

void remember(bool works, std::optional<std::string> problem) {
    const std::string service = screenCastService();
    auto& state = waylandState();
    std::lock_guard lock(state.mutex);
    state.service = service;
    state.works = works;
    state.problem = std::move(problem);
    state.checked = std::chrono::steady_clock::now();
}

std::string waylandScreenProblem(const WaylandSessionError& error) {
    const std::string start = "This is a Wayland session: ";
    switch (error.kind()) {
    case WaylandSessionError::Kind::noService:
        return start + "capturing its screen needs GNOME's screen-cast service (mutter) on the session bus, and there is none.";
    case WaylandSessionError::Kind::noStream:
        return start + "capturing its screen needs PipeWire running beside GNOME's screen cast, and no picture came (" +
               error.what() + ").";
    default:
        return start + "capturing its screen through GNOME's screen cast failed (" + error.what() + ").";
    }
}

std::string portalProblem(const PortalError& error) {
    const std::string start = "This is a Wayland session: ";
    switch (error.kind) {
    case PortalError::Kind::noPortal:
    case PortalError::Kind::noRemoteDesktop:
        return start + "capturing its screen needs GNOME's screen cast (mutter) or the desktop portal with screen cast "
                       "and remote desktop, and there is neither (" + error.what() + ")";
    case PortalError::Kind::refused:
        return start + "sharing the screen and input was not allowed in the desktop's dialog.";
    default: return start + "capturing its screen through the desktop portal failed (" + error.what() + ")";
    }
}

std::mutex portalLock;
std::shared_ptr<PortalAccess> portal;

// What answers on the session bus as the environment names it now (name lookups: they open
// nothing): mutter's screen cast where the session's compositor owns it, and the desktop portal,
// running or started by the bus on demand.
struct OnBus {
    bool mutter = false;
    bool portal = false;
};
OnBus servicesOnBus() {
    OnBus on;
    std::string problem;
    GDBusConnection* bus = connectSessionBus("", problem);
    if (!bus) return on;
    on.mutter = !compositorOwner(bus, "org.gnome.Mutter.ScreenCast", problem).empty();
    on.portal = !nameOwner(bus, "org.freedesktop.portal.Desktop").empty();
    if (!on.portal) {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply) {
            GVariantIter* names = nullptr;
            g_variant_get(reply, "(as)", &names);
            for (const gchar* name; g_variant_iter_next(names, "&s", &name);)
                on.portal = on.portal || g_str_equal(name, "org.freedesktop.portal.Desktop");
            g_variant_iter_free(names);
            g_variant_unref(reply);
        }
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return on;
}

std::shared_ptr<PortalAccess> registeredPortal() {
    std::lock_guard hold(portalLock);
    return portal;
}

} // namespace

void setDesktopPortal(std::shared_ptr<PortalAccess> p) {
    std::lock_guard hold(portalLock);
    portal = std::move(p);
}

std::shared_ptr<PortalAccess> waylandPortal() {
    auto p = registeredPortal();
    if (!p || desktopKind() != DesktopKind::wayland) return nullptr;
    const OnBus on = servicesOnBus();
    return !on.mutter && on.portal ? p : nullptr;
}

DesktopKind desktopKind() {
    if (environmentValue("XDG_SESSION_TYPE") == "wayland" || !environmentValue("WAYLAND_DISPLAY").empty())
        return DesktopKind::wayland;
    if (!environmentValue("DISPLAY").empty()) return DesktopKind::x11;
    return DesktopKind::none;
}

std::unique_ptr<ScreenGrabber> openScreenGrabber(const std::optional<std::string>& x11Display) {
    if (x11Display || desktopKind() != DesktopKind::wayland) return openXcbScreenGrabber(x11Display);
    try {
        auto grabber = openPipeWireScreenGrabber();
        remember(true, std::nullopt);
        return grabber;
    } catch (const WaylandSessionError& e) {
        // mutter's services where they answer, else the portal.
        auto p = e.kind() == WaylandSessionError::Kind::noService ? waylandPortal() : nullptr;
        if (!p) {
            // Where the helper would take the portal too, the line names both.
            const std::string line = e.kind() == WaylandSessionError::Kind::noService && registeredPortal()
                                         ? "This is a Wayland session: capturing its screen needs GNOME's screen cast "
                                           "(mutter) or the desktop portal, and neither is on the session bus."
                                         : waylandScreenProblem(e);
            remember(false, line);
            throw WaylandSessionError(e.kind(), line);
        }
        try {
            auto grabber = openPortalScreenGrabber([p] { return p->session(); });
            remember(true, std::nullopt);
            return grabber;
        } catch (const PortalError& portalError) {
            const std::string line = portalProblem(portalError);
            remember(false, line);
            throw WaylandSessionError(WaylandSessionError::Kind::callFailed, line);
        } catch (const WaylandSessionError& streamError) {
            const std::string line =
                std::string("This is a Wayland session: the desktop portal's screen cast gave no picture (") +
                streamError.what() + ").";
            remember(false, line);
            throw WaylandSessionError(streamError.kind(), line);
        }
    }
}

std::unique_ptr<InputDevice> openInputDevice(const std::optional<std::string>& x11Display) {
    if (x11Display || desktopKind() != DesktopKind::wayland) return openXTestInputDevice(x11Display);
    // Where the screen comes through the desktop portal, so does the input: through its one
    // session, which the desktop asked for once for both.
    if (auto portal = waylandPortal()) return openPortalInputDevice([portal] { return portal->session(); });
    // One input session for the process, opened again when it has closed.
    static const MutterSessions sessions = ownMutterSessions();
    return openMutterInputDevice(sessions);
}

bool inputWorks() {
    // Through the portal its dialog grants the input with the screen.
    if (auto portal = waylandPortal()) return portal->mayAsk();
    // Absolute motion goes on the screen's stream: no input without a screen cast that works.
    if (desktopKind() == DesktopKind::wayland) return mutterInputAvailable() && waylandScreenCaptureWorks();
    try {
        openInputDevice();
        return true;
    } catch (const X11Error&) {
        return false;
    }
}

bool waylandScreenCaptureWorks() {
    if (auto p = waylandPortal()) return p->mayAsk();
    static std::mutex checking; // one check at a time
    std::lock_guard one(checking);
    {
        const std::string service = screenCastService();
        auto& state = waylandState();
        std::lock_guard lock(state.mutex);
        if (state.works && state.service == service &&
            (*state.works || std::chrono::steady_clock::now() - state.checked < recheckAfter))
            return *state.works;
    }
    try {
        openScreenGrabber();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> screenProblem() {
    if (desktopKind() != DesktopKind::wayland) return std::nullopt;
    auto& state = waylandState();
    std::lock_guard lock(state.mutex);
    return state.problem;
}

} // namespace veltrik
