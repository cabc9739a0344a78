#include "platform/wayland/MutterInputDevice.hpp"

#include "core/input/KeyEvent.hpp"
#include "platform/wayland/SessionBus.hpp"

#include <linux/input-event-codes.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace veltrik {

namespace {

struct KeysymCode {
    std::uint32_t keysym;
    std::uint32_t code;
};
// Keys that type no character go by their evdev code, which no keymap moves.
constexpr KeysymCode evdevCodes[] = {
    {Keysym::backSpace, KEY_BACKSPACE}, {Keysym::tab, KEY_TAB},         {Keysym::returnKey, KEY_ENTER},
    {Keysym::escape, KEY_ESC},          {Keysym::deleteKey, KEY_DELETE}, {0xFF63, KEY_INSERT},
    {0xFF6A, KEY_HELP},                 {Keysym::home, KEY_HOME},       {Keysym::end, KEY_END},
    {Keysym::left, KEY_LEFT},           {Keysym::up, KEY_UP},           {Keysym::right, KEY_RIGHT},
    {Keysym::down, KEY_DOWN},           {Keysym::pageUp, KEY_PAGEUP},   {Keysym::pageDown, KEY_PAGEDOWN},
    {Keysym::f1 + 0, KEY_F1},           {Keysym::f1 + 1, KEY_F2},       {Keysym::f1 + 2, KEY_F3},
    {Keysym::f1 + 3, KEY_F4},           {Keysym::f1 + 4, KEY_F5},       {Keysym::f1 + 5, KEY_F6},
    {Keysym::f1 + 6, KEY_F7},           {Keysym::f1 + 7, KEY_F8},       {Keysym::f1 + 8, KEY_F9},
    {Keysym::f1 + 9, KEY_F10},          {Keysym::f1 + 10, KEY_F11},     {Keysym::f1 + 11, KEY_F12},
    {Keysym::f1 + 12, KEY_F13},         {Keysym::f1 + 13, KEY_F14},     {Keysym::f1 + 14, KEY_F15},
    {Keysym::f1 + 15, KEY_F16},         {Keysym::f1 + 16, KEY_F17},     {Keysym::f1 + 17, KEY_F18},
    {Keysym::f1 + 18, KEY_F19},         {Keysym::f1 + 19, KEY_F20},
    {Keysym::shiftL, KEY_LEFTSHIFT},    {Keysym::shiftR, KEY_RIGHTSHIFT},
    {Keysym::controlL, KEY_LEFTCTRL},   {Keysym::controlR, KEY_RIGHTCTRL},
    {Keysym::altL, KEY_LEFTALT},        {Keysym::altR, KEY_RIGHTALT},
    {Keysym::superL, KEY_LEFTMETA},     {Keysym::superR, KEY_RIGHTMETA},
    {Keysym::capsLock, KEY_CAPSLOCK},   {0xFF7F, KEY_NUMLOCK},
    {Keysym::kpEnter, KEY_KPENTER},     {0xFFAA, KEY_KPASTERISK},       {0xFFAB, KEY_KPPLUS},
    {0xFFAD, KEY_KPMINUS},              {0xFFAE, KEY_KPDOT},            {0xFFAF, KEY_KPSLASH},
    {0xFFBD, KEY_KPEQUAL},              {0xFFB0, KEY_KP0},              {0xFFB1, KEY_KP1},
    {0xFFB2, KEY_KP2},                  {0xFFB3, KEY_KP3},              {0xFFB4, KEY_KP4},
    {0xFFB5, KEY_KP5},                  {0xFFB6, KEY_KP6},              {0xFFB7, KEY_KP7},
    {0xFFB8, KEY_KP8},                  {0xFFB9, KEY_KP9},
    {0x1008FF11, KEY_VOLUMEDOWN},       {0x1008FF12, KEY_MUTE},         {0x1008FF13, KEY_VOLUMEUP},
};

std::mutex pointerLock;
std::optional<Point> pointer;

std::optional<std::uint32_t> evdevCode(std::uint32_t keysym) {
    for (const auto& e : evdevCodes)
        if (e.keysym == keysym) return e.code;
    return std::nullopt;
}

class MutterInputDevice final : public InputDevice {
public:
    // NotifyPointerAxis flags. Continuous, not finger: the controller's scrolling carries its own
    // momentum, so clients must not add theirs at the end of the gesture.
    static constexpr std::uint32_t axisFinish = 1, axisContinuous = 8;

    MutterInputDevice(MutterSessions sessions, double settle) : sessions_(std::move(sessions)), settle_(settle) {
        attach();
    }

    void movePointer(std::int32_t x, std::int32_t y) override {
        // Every scroll comes with its position; a motion to where the pointer is would make X
        // clients start their smooth scrolling over, losing the step.
        if (last_ && last_->first == x && last_->second == y) return;
        // The stream shows the monitor from its own top-left corner.
        if (!callWith("NotifyPointerMotionAbsolute", [x, y](const MutterRemoteDesktopSession& s) {
                return g_variant_ref_sink(
                    g_variant_new("(sdd)", s.streamPath().c_str(), double(x - s.left()), double(y - s.top())));
            }))
            return;
        last_ = {x, y};
        std::lock_guard hold(pointerLock);
        pointer = Point{double(x), double(y)};
    }

    void button(std::uint8_t number, bool down) override {
        if (number >= 4 && number <= 7) {
            // A wheel click is one step; its press carries it.
            if (!down) return;
            const std::uint32_t axis = number <= 5 ? 0 : 1; // vertical, horizontal
            const std::int32_t steps = number % 2 == 0 ? -1 : 1; // up and left are negative
            call("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
            return;
        }
        static constexpr std::int32_t codes[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
        if (number < 1 || number > 3) return;
        call("NotifyPointerButton", g_variant_new("(ib)", codes[number - 1], gboolean(down)));
    }

    bool scroll(double vertical, double horizontal) override {
        // mutter's axis is in pixels (10 to a wheel click) and scrolls down and right when positive.
        call("NotifyPointerAxis", g_variant_new("(ddu)", -horizontal, -vertical, axisContinuous));
        return true;
    }

    void endScroll() override {
        call("NotifyPointerAxis", g_variant_new("(ddu)", 0.0, 0.0, axisFinish | axisContinuous));
    }

    bool key(std::uint32_t keysym, bool down) override {
        if (const auto code = evdevCode(keysym))
            return call("NotifyKeyboardKeycode", g_variant_new("(ub)", *code, gboolean(down)));
        return call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, gboolean(down)));
    }

    bool type(std::uint32_t keysym) override { return key(keysym, true) && key(keysym, false); }

    bool hasSpareKeys() const override { return false; }
    void restoreSpareKeys() override {}
    // Every call has been answered when it returns.
    void flush() override {}

private:
    struct Unref {
        void operator()(GVariant* v) const { g_variant_unref(v); }
    };
    using Variant = std::unique_ptr<GVariant, Unref>;
    using Parameters = std::function<GVariant*(const MutterRemoteDesktopSession&)>;

    // Takes the session there is now and announces the devices in it.
    void attach() {
        session_ = sessions_ ? sessions_() : nullptr;
        if (!session_ || session_->closed())
            throw WaylandSessionError(WaylandSessionError::Kind::closed, "No remote-desktop session to post input through");
        last_.reset();
        // A press of keysym 0 finds no key and types nothing; a motion by nothing moves nothing.
        session_->call("NotifyKeyboardKeysym", g_variant_new("(ub)", 0u, TRUE));
        session_->call("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
        ready_ = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(settle_));
    }

    // False when mutter refused the call (a key it cannot type, a release of a key not held).
    bool call(const char* method, GVariant* parameters) {
        Variant held(g_variant_ref_sink(parameters));
        return callWith(method, [&](const MutterRemoteDesktopSession&) { return g_variant_ref(held.get()); });
    }

    // A session that has closed is followed by the one there is now (the screen's session is made
    // anew when the stream restarts), so the event that found it closed is not lost. `parameters`
    // gives a full reference for the session it goes to.
    bool callWith(const char* method, const Parameters& parameters) {
        for (int attempt = 0;; ++attempt) {
            if (session_->closed()) attach();
            if (ready_) {
                std::this_thread::sleep_until(*ready_);
                ready_.reset();
            }
            try {
                Variant p(parameters(*session_));
                session_->call(method, p.get());
                return true;
            } catch (const WaylandSessionError& e) {
                if (e.kind() != WaylandSessionError::Kind::closed && !session_->closed()) return false;
                if (attempt > 0) throw;
            }
        }
    }

    MutterSessions sessions_;
    double settle_;
    std::shared_ptr<MutterRemoteDesktopSession> session_;
    std::optional<std::chrono::steady_clock::time_point> ready_;
    std::optional<std::pair<std::int32_t, std::int32_t>> last_; // where the pointer was sent
};

} // namespace

bool mutterInputAvailable(const std::string& busAddress) {
    std::string problem;
    GDBusConnection* bus = connectSessionBus(busAddress, problem);
    if (!bus) return false;
    bool available = false;
    if (!nameOwner(bus, "org.gnome.Mutter.RemoteDesktop").empty()) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop", "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop", "SupportedDeviceTypes"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (reply) {
            GVariant* value = nullptr;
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

std::optional<Point> mutterPointer() {
    std::lock_guard hold(pointerLock);
    return pointer;
}

MutterSessions ownMutterSessions(MutterSessionOptions options) {
    struct Own {
        std::mutex lock;
        // Held by the devices using it: it ends with the last of them, and the desktop stops
        // showing a remote session.
        std::weak_ptr<MutterRemoteDesktopSession> session;
    };
    return [options, own = std::make_shared<Own>()] {
        std::lock_guard hold(own->lock);
        auto session = own->session.lock();
        if (!session || session->closed()) {
            session = MutterRemoteDesktopSession::open(options);
            own->session = session;
        }
        return session;
    };
}

std::unique_ptr<InputDevice> openMutterInputDevice(MutterSessions sessions, double settle) {
    return std::make_unique<MutterInputDevice>(std::move(sessions), settle);
}

} // namespace veltrik
