/*
 * Picks the backend for screen, input, display modes and windows from the environment, and
 * remembers whether Wayland capture works. A named X11 display or a session that is not Wayland
 * gets X11 capture and input. Under Wayland mutter comes first, and a registered portal steps in
 * where mutter's service is absent. Opening a grabber records its outcome in one process-wide
 * state, which the later checks read. A stop by the user, noticed while grabbing, sets a flag in
 * that state and ends the input session; capture then stays refused until
 * allowScreenSharingAgain().
 */
#include "platform/desktop/DesktopSession.hpp"

#include "platform/wayland/MutterDisplayModes.hpp"
#include "platform/wayland/MutterInputDevice.hpp"
#include "platform/wayland/PipeWireScreenGrabber.hpp"
#include "platform/wayland/PortalInputDevice.hpp"
#include "platform/wayland/PortalScreenGrabber.hpp"
#include "platform/wayland/SessionBus.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"
#include "platform/x11/XRandRDisplayModes.hpp"
#include "platform/x11/XTestInputDevice.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <type_traits>

namespace veltrik {

namespace {

// An unset variable and an empty one give the same result, so callers test for empty alone.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A failed check is repeated only this long after the last one, and a good one not at all while
// the same service runs: each opens a screen cast, which the desktop may show to the user.
constexpr std::chrono::seconds recheckAfter{10};

// What the last attempt to capture showed. works has three states: unset means not yet known, and
// a value counts for as long as service still matches. All fields are guarded by the mutex.
struct WaylandCaptureState {
    std::mutex mutex;
    bool stoppedByUser = false; // until allowScreenSharingAgain()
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
    // The address is part of the key because owner names are unique on one bus only: ":1.42" on a
    // restarted bus may be another program. Without a bus the key is empty, and a failure
    // remembered then holds while there is still none.
    if (address) service = std::string(address) + " " + service;
    g_free(address);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return service;
}

void remember(bool works, std::optional<std::string> problem) {
    // Looked up before the lock is taken, because the bus calls can block and screenProblem()
    // needs the same mutex.
    const std::string service = screenCastService();
    auto& state = waylandState();
    std::lock_guard lock(state.mutex);
    state.service = service;
    state.works = works;
    state.problem = std::move(problem);
    state.checked = std::chrono::steady_clock::now();
}

// Turns the kind of failure into a line for the user that names the missing service. The error's
// own text is added where the kind alone does not tell enough.
std::string waylandScreenProblem(const WaylandSessionError& error) {
    const std::string start = "This is a Wayland session: ";
    switch (error.kind()) {
    case WaylandSessionError::Kind::noService:
        return start + "capturing its screen needs GNOME's screen-cast service (mutter) on the session bus, and there is none.";
    case WaylandSessionError::Kind::noStream:
        return start + "capturing its screen needs PipeWire running beside GNOME's screen cast, and no picture came (" +
               error.what() + ").";
    case WaylandSessionError::Kind::notLinked:
        return start + "capturing its screen needs PipeWire's session manager (WirePlumber) running beside PipeWire, "
                       "and nothing linked the screen cast's stream.";
    default:
        return start + "capturing its screen through GNOME's screen cast failed (" + error.what() + ").";
    }
}

const std::string stoppedLine =
    "This is a Wayland session: sharing the screen was stopped on the desktop, so the controller gets a test "
    "pattern and input does not reach the desktop. Click Open Settings beside Screen Recording, or pair the "
    "controller again, to share it again.";

// The process's own input session, which the user's stop ends with the screen's.
struct InputSessions {
    std::mutex mutex;
    // Weak, so that this record does not keep a session open that its users have let go.
    std::weak_ptr<MutterRemoteDesktopSession> current;
};
InputSessions& inputSessions() {
    static InputSessions sessions;
    return sessions;
}

// The flag is set before the input session is stopped, so an attempt to open input again meets
// userStopped() and is refused. The two locks are taken one after the other, never nested, and
// stop() runs with neither held.
void noteUserStop() {
    {
        auto& state = waylandState();
        std::lock_guard lock(state.mutex);
        state.stoppedByUser = true;
        state.works = false;
        state.problem = stoppedLine;
        state.checked = std::chrono::steady_clock::now();
    }
    std::shared_ptr<MutterRemoteDesktopSession> input;
    {
        auto& sessions = inputSessions();
        std::lock_guard lock(sessions.mutex);
        input = sessions.current.lock();
    }
    if (input) input->stop();
}

// mutter's screen, telling the process when the user stopped sharing it.
class WatchedGrabber final : public ScreenGrabber {
public:
    // Wraps mutter's grabber and passes calls through. Events and pictures go through watch(),
    // since that is where a stop by the user is reported while the screen is in use.
    explicit WatchedGrabber(std::unique_ptr<ScreenGrabber> grabber) : grabber_(std::move(grabber)) {}
    int width() const override { return grabber_->width(); }
    int height() const override { return grabber_->height(); }
    int fileDescriptor() const override { return grabber_->fileDescriptor(); }
    ScreenEvents processEvents() override { return watch([&] { return grabber_->processEvents(); }); }
    ScreenImage grab() override { return watch([&] { return grabber_->grab(); }); }

private:
    template <typename F> std::invoke_result_t<F> watch(F&& f) {
        try {
            return f();
        } catch (const WaylandSessionError& e) {
            // Other failures pass on unchanged. A stop keeps its kind, so callers can still tell
            // it apart, but carries the line meant for the user.
            if (e.kind() != WaylandSessionError::Kind::stopped) throw;
            noteUserStop();
            throw WaylandSessionError(e.kind(), stoppedLine);
        }
    }

    std::unique_ptr<ScreenGrabber> grabber_;
};

bool userStopped() {
    auto& state = waylandState();
    std::lock_guard lock(state.mutex);
    return state.stoppedByUser;
}

// The portal's counterpart of waylandScreenProblem(): a refusal in the dialog is told apart from a
// portal that is missing or could not be started.
std::string portalProblem(const PortalError& error) {
    const std::string start = "This is a Wayland session: ";
    switch (error.kind) {
    case PortalError::Kind::noPortal:
        return start + "capturing its screen needs GNOME's screen cast (mutter) or the desktop portal's screen cast, "
                       "and there is neither (" + error.what() + ")";
    case PortalError::Kind::notStarted:
        return start + "capturing its screen needs the desktop portal, and the session bus could not start it (" +
               error.what() + ")";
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
        // A portal that is not running still counts when the bus can start it. The call is limited
        // to 2 s, and a failed one leaves the portal as absent.
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply) {
            GVariantIter* names = nullptr;
            g_variant_get(reply, "(as)", &names);
            // The names are borrowed from the reply and not freed one by one, so the reply is
            // released after the loop.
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
    // The pointer is copied under the lock, so a caller keeps its portal alive even if
    // setDesktopPortal() replaces it meanwhile.
    std::lock_guard hold(portalLock);
    return portal;
}

} // namespace

void setDesktopPortal(std::shared_ptr<PortalAccess> p) {
    std::lock_guard hold(portalLock);
    portal = std::move(p);
}

// Gives the registered portal when it is the one to use, else null: the session must be Wayland,
// mutter's screen cast absent and the portal present or startable. The bus is asked on each call,
// so the answer follows services that come and go.
std::shared_ptr<PortalAccess> waylandPortal() {
    auto p = registeredPortal();
    if (!p || desktopKind() != DesktopKind::wayland) return nullptr;
    const OnBus on = servicesOnBus();
    return !on.mutter && on.portal ? p : nullptr;
}

DesktopKind desktopKind() {
    // Wayland is tested first because such sessions often set DISPLAY too, for Xwayland:
    // WAYLAND_DISPLAY=wayland-0 with DISPLAY=:0 counts as Wayland.
    if (environmentValue("XDG_SESSION_TYPE") == "wayland" || !environmentValue("WAYLAND_DISPLAY").empty())
        return DesktopKind::wayland;
    if (!environmentValue("DISPLAY").empty()) return DesktopKind::x11;
    return DesktopKind::none;
}

// Tries mutter, then the portal if mutter's service is missing, and records the outcome of either
// with remember(). Failures of both arrive as WaylandSessionError with a line fit for the user. A
// named X11 display skips all of this, the user's stop included.
std::unique_ptr<ScreenGrabber> openScreenGrabber(const std::optional<std::string>& x11Display) {
    if (x11Display || desktopKind() != DesktopKind::wayland) return openXcbScreenGrabber(x11Display);
    if (userStopped()) throw WaylandSessionError(WaylandSessionError::Kind::stopped, stoppedLine);
    try {
        auto grabber = std::make_unique<WatchedGrabber>(openPipeWireScreenGrabber());
        remember(true, std::nullopt);
        return grabber;
    } catch (const WaylandSessionError& e) {
        // mutter's services where they answer, else the portal.
        auto p = e.kind() == WaylandSessionError::Kind::noService ? waylandPortal() : nullptr;
        // Also reached when mutter answered but failed in another way: the portal is tried for a
        // missing service alone.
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
            // The callback holds its own reference to the portal, so the portal outlives this
            // function for as long as the callback is kept.
            auto grabber = openPortalScreenGrabber([p] { return p->session(); });
            remember(true, std::nullopt);
            return grabber;
        } catch (const PortalError& portalError) {
            const std::string line = portalProblem(portalError);
            remember(false, line);
            // Converted so that callers deal with one type of error for Wayland, whichever way the
            // screen was to come.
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
    // One input session for the process, opened again when it has closed, but not once the user
    // stopped sharing.
    static const MutterSessions own = ownMutterSessions();
    return openMutterInputDevice([] {
        // Checked when a session is asked for, not when the device is made, so a device opened
        // before the stop is refused a new session as well.
        if (userStopped()) throw WaylandSessionError(WaylandSessionError::Kind::stopped, stoppedLine);
        auto session = own();
        auto& sessions = inputSessions();
        std::lock_guard lock(sessions.mutex);
        // Recorded so that noteUserStop() can find and end it. The session is obtained before the
        // lock is taken.
        sessions.current = session;
        return session;
    });
}

bool inputWorks() {
    // Through the portal its dialog grants the input with the screen, where it offers input at all.
    if (auto portal = waylandPortal()) return portal->mayAsk() && !portal->inputProblem();
    // Absolute motion goes on the screen's stream: no input without a screen cast that works.
    if (desktopKind() == DesktopKind::wayland) return mutterInputAvailable() && waylandScreenCaptureWorks();
    try {
        // Opens a device and drops it at once; whether that throws an X11Error is the answer.
        openInputDevice();
        return true;
    } catch (const X11Error&) {
        return false;
    }
}

std::shared_ptr<DisplayModes> openDisplayModes() {
    if (desktopKind() == DesktopKind::wayland) return std::make_shared<MutterDisplayModes>();
    return std::make_shared<XRandRDisplayModes>();
}

// The same window system is used whatever desktopKind() says.
std::unique_ptr<WindowSystem> openWindowSystem() { return makeEwmhWindowSystem(); }

bool screenSharingStoppedByUser() { return userStopped(); }

void allowScreenSharingAgain() {
    auto& state = waylandState();
    std::lock_guard lock(state.mutex);
    // Without a stop there is nothing to lift, and a result already known is kept, which avoids
    // another screen cast.
    if (!state.stoppedByUser) return;
    state.stoppedByUser = false;
    // Found out afresh at the next check.
    state.works.reset();
    state.problem.reset();
}

// Answers from the remembered result where it can, else by really opening a grabber. With the
// portal it asks just whether asking is possible, since opening could bring up the desktop's
// dialog.
bool waylandScreenCaptureWorks() {
    if (auto p = waylandPortal()) return p->mayAsk();
    if (userStopped()) return false;
    // Separate from the state's mutex, which openScreenGrabber() locks itself through remember().
    // A thread that waited here then finds the result the first one stored.
    static std::mutex checking; // one check at a time
    std::lock_guard one(checking);
    {
        const std::string service = screenCastService();
        auto& state = waylandState();
        std::lock_guard lock(state.mutex);
        // With the same service, a success is reused without limit and a failure for 10 s: one
        // found 4 s ago answers false at once, one found 12 s ago is checked again. A changed
        // service makes either result stale.
        if (state.works && state.service == service &&
            (*state.works || std::chrono::steady_clock::now() - state.checked < recheckAfter))
            return *state.works;
    }
    try {
        // The grabber is closed again right away. The call has already stored its result and the
        // problem's text.
        openScreenGrabber();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Reports the last known problem without checking anew, so it gives none before the first attempt
// and after one that worked.
std::optional<std::string> screenProblem() {
    if (desktopKind() != DesktopKind::wayland) return std::nullopt;
    auto& state = waylandState();
    std::lock_guard lock(state.mutex);
    return state.problem;
}

} // namespace veltrik
