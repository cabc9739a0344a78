/*
 * Posts pointer and keyboard events as D-Bus calls on a mutter remote-desktop session.
 * openMutterInputDevice hands the general remote-desktop device a factory, which takes a session
 * from the `sessions` function and wraps it in a MutterCalls. ownMutterSessions makes such a
 * function for input without a screen capture, and mutterInputAvailable asks the service
 * beforehand, apart from any session.
 */
#include "platform/wayland/MutterInputDevice.hpp"

#include "platform/wayland/RemoteDesktopInputDevice.hpp"
#include "platform/wayland/SessionBus.hpp"

#include <mutex>

namespace veltrik {

namespace {

// mutter's own remote-desktop session.
class MutterCalls final : public RemoteDesktopCalls {
public:
    // NotifyPointerAxis flags.
    static constexpr std::uint32_t axisFinish = 1, axisContinuous = 8;

    // Owning a share keeps the session alive for as long as this object exists, which the weak
    // pointer in ownMutterSessions counts on.
    explicit MutterCalls(std::shared_ptr<MutterRemoteDesktopSession> session) : session_(std::move(session)) {}
    void pointerMotionAbsolute(double x, double y) override {
        // The position is read against the named stream; left() and top() tell where that stream
        // lies in the desktop.
        session_->call("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", session_->streamPath().c_str(), x, y));
    }
    void pointerMotionRelative(double dx, double dy) override {
        session_->call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
    }
    void pointerButton(std::int32_t evdevButton, bool down) override {
        session_->call("NotifyPointerButton", g_variant_new("(ib)", evdevButton, gboolean(down)));
    }
    void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override {
        session_->call("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
    }
    void pointerAxis(double dx, double dy, bool finish) override {
        // The flags are 8 while scrolling goes on and 8 | 1 = 9 for the event that finishes it.
        session_->call("NotifyPointerAxis", g_variant_new("(ddu)", dx, dy, axisContinuous | (finish ? axisFinish : 0u)));
    }
    void keyboardKeycode(std::uint32_t evdevKey, bool down) override {
        session_->call("NotifyKeyboardKeycode", g_variant_new("(ub)", evdevKey, gboolean(down)));
    }
    void keyboardKeysym(std::uint32_t keysym, bool down) override {
        session_->call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(down)));
    }
    bool closed() const override { return session_->closed(); }
    bool endedBy(const std::runtime_error& error) const override {
        // An error of another type or kind still counts as the end when the session has closed
        // meanwhile, as when a call fails because mutter went away.
        auto* e = dynamic_cast<const WaylandSessionError*>(&error);
        return (e && e->kind() == WaylandSessionError::Kind::closed) || session_->closed();
    }
    int left() const override { return session_->left(); }
    int top() const override { return session_->top(); }

private:
    std::shared_ptr<MutterRemoteDesktopSession> session_;
};

} // namespace

std::optional<Point> mutterPointer() { return remoteDesktopPointer(); }

bool mutterInputAvailable(const std::string& busAddress) {
    std::string problem;
    GDBusConnection* bus = connectSessionBus(busAddress, problem);
    if (!bus) return false;
    bool available = false;
    if (const auto owner = mutterOwner(bus, busAddress, "org.gnome.Mutter.RemoteDesktop", problem); !owner.empty()) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, owner.c_str(), "/org/gnome/Mutter/RemoteDesktop", "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop", "SupportedDeviceTypes"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (reply) {
            GVariant* value = nullptr;
            // The property comes boxed in a variant of any type, hence the type check. Both low
            // bits must be set: 7 & 3 = 3 passes, while a keyboard alone gives 1 & 3 = 1 and does
            // not.
            g_variant_get(reply, "(v)", &value);
            // Device types: 1 keyboard, 2 pointer.
            available = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && (g_variant_get_uint32(value) & 3u) == 3u;
            g_variant_unref(value);
            g_variant_unref(reply);
        }
    }
    g_object_unref(bus);
    return available;
}

MutterSessions ownMutterSessions(MutterSessionOptions options) {
    struct Own {
        std::mutex lock;
        // Held by the devices using it: it ends with the last of them, and the desktop stops
        // showing a remote session.
        std::weak_ptr<MutterRemoteDesktopSession> session;
    };
    // Copies of the returned function share one Own, so they all hand out the same session.
    return [options, own = std::make_shared<Own>()] {
        // Held while opening too, so that two devices asking at once get one session: the second
        // waits and finds the first one's.
        std::lock_guard hold(own->lock);
        auto session = own->session.lock();
        // When open throws, the weak pointer stays as it was and the next call tries again.
        if (!session || session->closed()) {
            session = MutterRemoteDesktopSession::open(options);
            own->session = session;
        }
        return session;
    };
}

std::unique_ptr<InputDevice> openMutterInputDevice(MutterSessions sessions, double settle) {
    return openRemoteDesktopInputDevice(
        [sessions = std::move(sessions)]() -> std::unique_ptr<RemoteDesktopCalls> {
            // An empty function and a null session are treated alike. A session that closes after
            // this check is reported by its own call(), which throws the same kind of error.
            auto session = sessions ? sessions() : nullptr;
            if (!session || session->closed())
                throw WaylandSessionError(WaylandSessionError::Kind::closed, "No remote-desktop session to post input through");
            return std::make_unique<MutterCalls>(std::move(session));
        },
        settle);
}

} // namespace veltrik
