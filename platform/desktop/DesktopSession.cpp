#include "platform/desktop/DesktopSession.hpp"

#include "platform/wayland/PipeWireScreenGrabber.hpp"
#include "platform/wayland/PortalScreenGrabber.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"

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

// A failed check is repeated only this long after the last one: each opens a screen cast, which
// the desktop may show to the user.
constexpr std::chrono::seconds recheckAfter{10};

struct WaylandCaptureState {
    std::mutex mutex;
    std::optional<bool> works;
    std::optional<std::string> problem;
    std::chrono::steady_clock::time_point checked;
};

WaylandCaptureState& waylandState() {
    static WaylandCaptureState state;
    return state;
}

void remember(bool works, std::optional<std::string> problem) {
    auto& state = waylandState();
    std::lock_guard lock(state.mutex);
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

// mutter's screen cast answers on the session bus (a name lookup: it opens nothing). A connection
// of its own, to the bus the environment names now.
bool mutterOnBus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return false;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "NameHasOwner", g_variant_new("(s)", "org.gnome.Mutter.ScreenCast"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

} // namespace

void setDesktopPortal(std::shared_ptr<PortalAccess> p) {
    std::lock_guard hold(portalLock);
    portal = std::move(p);
}

std::shared_ptr<PortalAccess> waylandPortal() {
    std::shared_ptr<PortalAccess> p;
    {
        std::lock_guard hold(portalLock);
        p = portal;
    }
    if (!p || desktopKind() != DesktopKind::wayland || mutterOnBus()) return nullptr;
    return p;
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
            const std::string line = waylandScreenProblem(e);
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

bool waylandScreenCaptureWorks() {
    if (auto p = waylandPortal()) return p->mayAsk();
    static std::mutex checking; // one check at a time
    std::lock_guard one(checking);
    {
        auto& state = waylandState();
        std::lock_guard lock(state.mutex);
        if (state.works && (*state.works || std::chrono::steady_clock::now() - state.checked < recheckAfter))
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
