#include "platform/wayland/RemoteDesktopInputDevice.hpp"

#include "core/input/KeyEvent.hpp"
#include "platform/wayland/SessionKeymap.hpp"

#include <linux/input-event-codes.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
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

std::optional<std::uint32_t> evdevCode(std::uint32_t keysym) {
    for (const auto& e : evdevCodes)
        if (e.keysym == keysym) return e.code;
    return std::nullopt;
}

std::mutex pointerLock;
std::optional<Point> pointer;

class RemoteDesktopInputDevice final : public InputDevice {
public:
    RemoteDesktopInputDevice(RemoteDesktopSessions sessions, double settle)
        : sessions_(std::move(sessions)), settle_(settle) {
        attach();
    }

    void movePointer(std::int32_t x, std::int32_t y) override {
        // Every scroll comes with its position; a motion to where the pointer is would make X
        // clients start their smooth scrolling over, losing the step.
        if (last_ && last_->first == x && last_->second == y) return;
        // The stream shows the monitor from its own top-left corner.
        if (!call([&](RemoteDesktopCalls& c) { c.pointerMotionAbsolute(double(x - c.left()), double(y - c.top())); }))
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
            call([&](RemoteDesktopCalls& c) { c.pointerAxisDiscrete(axis, steps); });
            return;
        }
        static constexpr std::int32_t codes[] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
        if (number < 1 || number > 3) return;
        call([&](RemoteDesktopCalls& c) { c.pointerButton(codes[number - 1], down); });
    }

    bool scroll(double vertical, double horizontal) override {
        // The session's axis is in pixels and scrolls down and right when positive.
        call([&](RemoteDesktopCalls& c) { c.pointerAxis(-horizontal, -vertical, false); });
        return true;
    }

    void endScroll() override {
        call([](RemoteDesktopCalls& c) { c.pointerAxis(0, 0, true); });
    }

    bool key(std::uint32_t keysym, bool down) override {
        if (const auto code = evdevCode(keysym)) return keycode(*code, down);
        // A key let go of goes up as it went down, whatever the layout is by now.
        if (!down) {
            if (auto held = pressed_.find(keysym); held != pressed_.end()) {
                const auto stroke = held->second;
                pressed_.erase(held);
                return strike(stroke, false);
            }
        }
        if (auto stroke = layoutStroke(keysym)) {
            if (!strike(*stroke, down)) return false;
            if (down) pressed_[keysym] = *stroke;
            return true;
        }
        return call([&](RemoteDesktopCalls& c) { c.keyboardKeysym(keysym, down); });
    }

    bool type(std::uint32_t keysym) override {
        if (auto stroke = layoutStroke(keysym)) return strike(*stroke, true) && strike(*stroke, false);
        return key(keysym, true) && key(keysym, false);
    }

    bool hasSpareKeys() const override { return false; }
    void restoreSpareKeys() override {}
    // Every call has been answered when it returns.
    void flush() override {}

private:
    bool keycode(std::uint32_t code, bool down) {
        return call([&](RemoteDesktopCalls& c) { c.keyboardKeycode(code, down); });
    }

    // The key and level modifiers of a character in the compositor's own layout. The compositor's
    // keysym call would choose them itself, but loses the level on some layouts (German: AltGr for
    // @ and the euro sign, Shift for capitals).
    std::optional<SessionKeymap::Stroke> layoutStroke(std::uint32_t keysym) {
        if (!keymap_ && !keymapAsked_) {
            keymapAsked_ = true;
            keymap_ = SessionKeymap::open();
        }
        return keymap_ ? keymap_->stroke(keysym) : std::nullopt;
    }

    // Down: the level's modifiers, then the key; up: the key, then the modifiers.
    bool strike(const SessionKeymap::Stroke& stroke, bool down) {
        if (down) {
            for (auto m : stroke.modifiers) keycode(m, true);
            return keycode(stroke.key, true);
        }
        const bool done = keycode(stroke.key, false);
        for (auto m = stroke.modifiers.rbegin(); m != stroke.modifiers.rend(); ++m) keycode(*m, false);
        return done;
    }

    // Takes the session there is now and announces the devices in it.
    void attach() {
        calls_ = sessions_();
        last_.reset();
        // A press of keysym 0 finds no key and types nothing; a motion by nothing moves nothing.
        // A compositor that refuses them needs no announcing.
        for (auto announce : {+[](RemoteDesktopCalls& c) { c.keyboardKeysym(0, true); },
                              +[](RemoteDesktopCalls& c) { c.pointerMotionRelative(0, 0); }}) {
            try {
                announce(*calls_);
            } catch (const std::runtime_error& e) {
                if (calls_->endedBy(e)) throw;
            }
        }
        ready_ = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(settle_));
    }

    // False when the compositor refused the call (a key it cannot type, a release of a key not
    // held). A session that has closed is followed by the one there is now, once.
    template <class Post>
    bool call(Post&& post) {
        for (int attempt = 0;; ++attempt) {
            if (calls_->closed()) attach();
            if (ready_) {
                std::this_thread::sleep_until(*ready_);
                ready_.reset();
            }
            try {
                post(*calls_);
                return true;
            } catch (const std::runtime_error& e) {
                if (!calls_->endedBy(e)) return false;
                if (attempt > 0) throw;
            }
        }
    }

    RemoteDesktopSessions sessions_;
    double settle_;
    std::unique_ptr<RemoteDesktopCalls> calls_;
    std::optional<std::chrono::steady_clock::time_point> ready_;
    std::optional<std::pair<std::int32_t, std::int32_t>> last_; // where the pointer was sent
    // The compositor's layout, read once the keyboard is announced; none where it cannot be read.
    std::unique_ptr<SessionKeymap> keymap_;
    bool keymapAsked_ = false;
    std::map<std::uint32_t, SessionKeymap::Stroke> pressed_; // keys down by keymap, by keysym
};

} // namespace

std::optional<Point> remoteDesktopPointer() {
    std::lock_guard hold(pointerLock);
    return pointer;
}

std::unique_ptr<InputDevice> openRemoteDesktopInputDevice(RemoteDesktopSessions sessions, double settle) {
    return std::make_unique<RemoteDesktopInputDevice>(std::move(sessions), settle);
}

} // namespace veltrik
