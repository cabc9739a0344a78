/*
 * Plays mouse, scroll, key and text events on an input device that is opened on demand and again
 * after a failure. post() dispatches and flushes each event; if the device throws, it is dropped
 * along with the held keys and scroll state. Modifier events and ordinary keys share two records:
 * heldModifiers_ is what the controller holds, and chords_ is what was pressed or lifted for keys
 * still down. Text may use spare keys, which a delayed settle gives back. The factories at the end
 * put a sink behind a queued injector and differ in how they open the device.
 */
#include "helper/control/InputDeviceSink.hpp"

#include "core/base/HostClock.hpp"
#include "core/input/KeyEvent.hpp"
#include "core/model/MacKeyCode.hpp"
#include "platform/desktop/DesktopSession.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrik {

namespace {

// Controller keys that have no legend: modifiers, keypad and media keys.
struct CodeKeysym {
    std::uint16_t code;
    std::uint32_t keysym;
};
// Command and Control codes share keysyms, for example 55 and 59, so a command shortcut is played
// as a Control shortcut and key() has to cope with two held codes behind one X key.
constexpr CodeKeysym extraKeysyms[] = {
    {54, Keysym::controlR}, // right command
    {55, Keysym::controlL}, // command
    {56, Keysym::shiftL},   {57, Keysym::capsLock}, {58, Keysym::altL},    {59, Keysym::controlL},
    {60, Keysym::shiftR},   {61, Keysym::altR},     {62, Keysym::controlR},
    {65, 0xFFAE}, // keypad decimal
    {67, 0xFFAA}, {69, 0xFFAB}, {71, 0xFF7F}, {75, 0xFFAF}, {78, 0xFFAD}, {81, 0xFFBD},
    {82, 0xFFB0}, {83, 0xFFB1}, {84, 0xFFB2}, {85, 0xFFB3}, {86, 0xFFB4}, {87, 0xFFB5}, {88, 0xFFB6},
    {89, 0xFFB7}, {91, 0xFFB8}, {92, 0xFFB9},
    {72, 0x1008FF13}, {73, 0x1008FF11}, {74, 0x1008FF12}, // volume up, down, mute
    {114, 0xFF63},                                         // help sits where Insert is
};

// Gives left-hand keysyms only, with Command and Control merged into one. A held right Shift is
// therefore not among the wanted keys: key() lifts it and presses the left one while the chord
// lasts.
std::set<std::uint32_t> wantedModifiers(std::uint64_t flags) {
    std::set<std::uint32_t> wanted;
    if (flags & EventFlags::shift) wanted.insert(Keysym::shiftL);
    if (flags & (EventFlags::control | EventFlags::command)) wanted.insert(Keysym::controlL);
    if (flags & EventFlags::option) wanted.insert(Keysym::altL);
    return wanted;
}

} // namespace

std::optional<std::uint32_t> InputDeviceSink::keysym(std::uint16_t code) {
    for (const auto& e : extraKeysyms)
        if (e.code == code) return e.keysym;
    if (auto special = MacKeyCode::specialKeysym(code)) return special;
    // The cast through unsigned char keeps a character above 0x7F from being sign-extended into a
    // huge keysym.
    if (auto c = MacKeyCode::characterForCode(code)) return std::uint32_t(static_cast<unsigned char>(*c));
    return std::nullopt;
}

std::uint32_t InputDeviceSink::characterKeysym(char32_t c) {
    // Latin-1 characters are their own keysyms; everything else has a Unicode keysym.
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return std::uint32_t(c);
    // The euro sign, U+20AC, becomes 0x010020AC.
    return 0x01000000u + std::uint32_t(c);
}

std::shared_ptr<InputDeviceSink> InputDeviceSink::make(OpenDevice open, Later later, std::function<double()> clock) {
    return std::shared_ptr<InputDeviceSink>(new InputDeviceSink(std::move(open), std::move(later), std::move(clock)));
}

InputDeviceSink::InputDeviceSink(OpenDevice open, Later later, std::function<double()> clock)
    : open_(std::move(open)), later_(std::move(later)), clock_(std::move(clock)) {}

InputDeviceSink::~InputDeviceSink() {
    if (!device_) return;
    // An exception leaving a destructor would end the process, so a device that fails here is
    // simply let go.
    try {
        device_->restoreSpareKeys();
        device_->flush();
    } catch (const std::runtime_error&) {
    }
}

InputDevice* InputDeviceSink::device() {
    if (device_) return device_.get();
    const double now = clock_();
    if (lastOpenAttempt_ && now - *lastOpenAttempt_ < reopenInterval) return nullptr;
    // Noted before the attempt, so a failed open also counts and calls within reopenInterval
    // return without trying again.
    lastOpenAttempt_ = now;
    try {
        device_ = open_();
    } catch (const std::runtime_error&) {
        // No display (or no XTEST, or no session): events are dropped until it can be opened.
    }
    return device_.get();
}

void InputDeviceSink::post(const PostedEvent& event) {
    if (!device()) return;
    try {
        std::visit(
            [this](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, PostedEvent::Mouse>) mouse(e);
                else if constexpr (std::is_same_v<T, PostedEvent::Scroll>) scroll(e);
                else if constexpr (std::is_same_v<T, PostedEvent::Key>) key(e);
                else text(e);
            },
            event.value);
        device_->flush();
    } catch (const std::runtime_error&) {
        // The device went away, and with it everything it held down.
        device_.reset();
        forgetHeld();
        // Leftover travel belongs to the lost device and must not add up to a click on the next
        // one.
        wheelY_ = wheelX_ = {};
        lastScroll_.reset();
        smoothScroll_ = false;
    }
}

void InputDeviceSink::moveTo(Point p) {
    // A point that is not finite leaves the pointer where it is; a button event still goes on to
    // press or release there.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    // Clamped while still a double, because converting a value outside the int32 range is
    // undefined.
    device_->movePointer(std::int32_t(std::clamp(std::round(p.x), lo, hi)), std::int32_t(std::clamp(std::round(p.y), lo, hi)));
}

void InputDeviceSink::mouse(const PostedEvent::Mouse& m) {
    // The pointer moves first, so the button acts at the event's point.
    moveTo(m.point);
    std::optional<bool> down;
    switch (m.type) {
    case PostedEventType::leftMouseDown:
    case PostedEventType::rightMouseDown:
    case PostedEventType::otherMouseDown: down = true; break;
    case PostedEventType::leftMouseUp:
    case PostedEventType::rightMouseUp:
    case PostedEventType::otherMouseUp: down = false; break;
    default: return; // a move or a drag: the held button makes it one
    }
    // X numbers the buttons left 1, middle 2, right 3, while events count left, right, middle from
    // 0. A higher button number only moves the pointer.
    static constexpr std::uint8_t xButton[] = {1, 3, 2};
    if (m.button < 3) device_->button(xButton[m.button], *down);
}

// Turns pixel travel into wheel clicks. The axis keeps running totals of travel and clicks rather
// than a rounded remainder, so small scrolls add up without drift.
void InputDeviceSink::wheel(Wheel& axis, std::int32_t pixels, std::uint8_t positive, std::uint8_t negative) {
    axis.travel += pixels;
    // The travel the clicks posted so far do not stand for. Halves round away from zero: 20 pixels
    // are a click.
    const double owed = axis.travel - double(axis.clicks) * pixelsPerWheelClick;
    // If a click is 40 pixels, a first 20 post one click and leave -20 owed, the next 20 bring
    // that to 0, and 20 more post the second click.
    double clicks = std::round(owed / pixelsPerWheelClick);
    // Turning back needs a whole click of travel; from there on the new way rounds to nearest.
    const int way = owed < 0 ? -1 : 1;
    // In the same example, with -20 owed after a click, even an event without travel on this axis
    // would round to a click back; this holds it until a full 40 are owed.
    if (axis.lastWay == -way && std::fabs(owed) < pixelsPerWheelClick) clicks = 0;
    if (std::fabs(clicks) > double(maxWheelClicksPerEvent)) {
        // The rest of a huge scroll is dropped, not owed to the next events.
        clicks = std::copysign(double(maxWheelClicksPerEvent), clicks);
        axis.travel = (double(axis.clicks) + clicks) * pixelsPerWheelClick;
    }
    axis.clicks += std::int64_t(clicks);
    // Kept when no click was posted, so the guard against turning back lasts across small events.
    if (clicks != 0) axis.lastWay = clicks > 0 ? 1 : -1;
    const std::uint8_t number = clicks > 0 ? positive : negative;
    for (std::int64_t n = std::int64_t(std::fabs(clicks)); n > 0; --n) {
        device_->button(number, true);
        device_->button(number, false);
    }
}

void InputDeviceSink::scroll(const PostedEvent::Scroll& s) {
    // The end is passed on only if the device took the scroll as smooth; wheel clicks have nothing
    // to end.
    if (s.phase == HelperScrollPhase::ended) {
        if (smoothScroll_) device_->endScroll();
        smoothScroll_ = false;
        return;
    }
    const double now = clock_();
    // A longer pause starts a new gesture, so a partial click left from the old one is forgotten.
    if (lastScroll_ && now - *lastScroll_ > scrollGesturePause) wheelY_ = wheelX_ = {};
    lastScroll_ = now;
    if (s.vertical == 0 && s.horizontal == 0) return;
    // The wheel scrolls the window under the pointer.
    moveTo(s.point);
    // A device that returns false has not taken the deltas, and they are played as wheel clicks
    // instead.
    if (device_->scroll(s.vertical, s.horizontal)) {
        smoothScroll_ = true;
        return;
    }
    // Positive deltas scroll up (button 4) and left (button 6).
    wheel(wheelY_, s.vertical, 4, 5);
    wheel(wheelX_, s.horizontal, 6, 7);
}

// Collapses held codes to their distinct keysyms, so Command and Control held together appear
// once.
std::set<std::uint32_t> InputDeviceSink::heldModifierKeysyms() const {
    std::set<std::uint32_t> held;
    for (const auto& [code, sym] : heldModifiers_) held.insert(sym);
    return held;
}

// Handles modifier changes first, then releases, then presses. A press brings the device's
// modifiers in line with the event's flags for as long as the key is down, and the release puts
// back what the controller still holds.
void InputDeviceSink::key(const PostedEvent::Key& k) {
    if (k.flagsChanged) {
        // A modifier code without a keysym is treated as the left Control key.
        const auto sym = keysym(k.code).value_or(Keysym::controlL);
        const auto before = heldModifierKeysyms();
        if (k.isDown)
            heldModifiers_.emplace(k.code, sym);
        else
            heldModifiers_.erase(k.code);
        const auto after = heldModifierKeysyms();
        // Command and Control share one X key: it goes up when neither is held.
        if (after.count(sym) == before.count(sym)) return;
        // A key still down already has it as wanted: pressed for that key, or lifted for it.
        bool already = false;
        for (auto& [code, chord] : chords_) {
            auto& list = k.isDown ? chord.pressed : chord.lifted;
            if (auto at = std::find(list.begin(), list.end(), sym); at != list.end()) {
                // The controller now owns this state, so the chord must not undo it. If a key
                // pressed Shift for itself and the real Shift then goes down and up again, a
                // leftover entry would send a second Shift release with the key.
                list.erase(at);
                already = true;
            }
        }
        if (!already) device_->key(sym, k.isDown);
        return;
    }
    const auto sym = keysym(k.code);
    if (!sym) return;
    if (!k.isDown) {
        const auto chord = chords_.find(k.code);
        if (chord == chords_.end()) {
            // A key without a chord, such as one pressed before the records were cleared, is still
            // released.
            device_->key(*sym, false);
            return;
        }
        const Chord c = std::move(chord->second);
        chords_.erase(chord);
        // Releases the keysym that was pressed, and does so before the modifiers change back, so
        // the key never sees the restored ones.
        device_->key(c.keysym, false);
        // What the controller holds by now stays as it holds it.
        const auto held = heldModifierKeysyms();
        for (auto m : c.pressed)
            if (!held.count(m)) device_->key(m, false);
        for (auto m : c.lifted)
            if (held.count(m)) device_->key(m, true);
        return;
    }
    if (chords_.count(k.code)) {
        device_->key(*sym, true); // a repeat: its modifiers are still as they were set
        return;
    }
    const auto wanted = wantedModifiers(k.flags);
    const auto held = heldModifierKeysyms();
    Chord chord{*sym, {}, {}};
    // Only changes the device accepted are recorded, so the release undoes no more than was done.
    // With Control held and a key whose flags are empty, Control is lifted here and pressed again
    // on release if it is still held.
    for (auto m : wanted)
        if (!held.count(m) && device_->key(m, true)) chord.pressed.push_back(m);
    for (auto m : held)
        if (!wanted.count(m) && device_->key(m, false)) chord.lifted.push_back(m);
    device_->key(*sym, true);
    chords_.emplace(k.code, std::move(chord));
}

void InputDeviceSink::text(const PostedEvent::Text& t) {
    if (!t.isDown) return; // typing a character presses and releases its key
    const std::u16string& u = t.units;
    for (std::size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of i skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            continue; // half a pair types nothing
        }
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue; // control characters type nothing
        device_->type(characterKeysym(c));
    }
    if (device_->hasSpareKeys()) {
        // Each use moves the deadline but only one timer is pending; settleSpareKeys() waits out
        // the remainder itself.
        lastSpareUse_ = clock_();
        if (!settlePending_) {
            settlePending_ = true;
            std::weak_ptr<InputDeviceSink> weak = weak_from_this();
            later_(spareKeySettle, [weak] {
                if (auto self = weak.lock()) self->settleSpareKeys();
            });
        }
    }
}

void InputDeviceSink::settleSpareKeys() {
    settlePending_ = false;
    // With no device there are no spare keys left to give back.
    if (!device_) return;
    // If the settle time were 1 s and text came at 0 s and 0.4 s, the run at 1 s would find 0.4 s
    // left and wait again.
    const double wait = lastSpareUse_ + spareKeySettle - clock_();
    if (wait > 0) {
        settlePending_ = true;
        std::weak_ptr<InputDeviceSink> weak = weak_from_this();
        later_(wait, [weak] {
            if (auto self = weak.lock()) self->settleSpareKeys();
        });
        return;
    }
    try {
        device_->restoreSpareKeys();
        device_->flush();
    } catch (const std::runtime_error&) {
        device_.reset();
        forgetHeld();
    }
}

// After this, the release of a modifier pressed earlier changes nothing in the held set, so key()
// sends nothing for it.
void InputDeviceSink::forgetHeld() {
    heldModifiers_.clear();
    chords_.clear();
}

std::shared_ptr<QueuedInputInjector> makeDeviceInputInjector(InputDeviceSink::OpenDevice open) {
    return QueuedInputInjector::make([open = std::move(open)](SerialQueue& queue) -> std::shared_ptr<InputEventSink> {
        return InputDeviceSink::make(open,
                                     [&queue](double seconds, std::function<void()> work) {
                                         // Delayed work returns to the injector's queue, which is
                                         // held by reference and so has to outlive the sink.
                                         queue.postAfter(seconds, std::move(work));
                                     },
                                     HostClock::now);
    });
}

std::shared_ptr<QueuedInputInjector> makeMutterInputInjector(MutterSessions sessions) {
    // The sessions stay in the opener because device() may call it again after a loss.
    return makeDeviceInputInjector([sessions = std::move(sessions)] { return openMutterInputDevice(sessions); });
}

std::shared_ptr<QueuedInputInjector> makePortalInputInjector(PortalSessions sessions) {
    return makeDeviceInputInjector([sessions = std::move(sessions)] { return openPortalInputDevice(sessions); });
}

std::shared_ptr<QueuedInputInjector> makeXTestInputInjector(const std::optional<std::string>& display) {
    return makeDeviceInputInjector([display] { return openXTestInputDevice(display); });
}

std::shared_ptr<InputInjector> InputInjector::make() {
    return makeDeviceInputInjector([] { return openInputDevice(); });
}

} // namespace veltrik
