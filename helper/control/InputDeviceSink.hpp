#pragma once

#include "helper/control/InputEventSink.hpp"
#include "helper/control/QueuedInputInjector.hpp"
#include "platform/wayland/MutterInputDevice.hpp"
#include "platform/wayland/PortalInputDevice.hpp"
#include "platform/x11/XTestInputDevice.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace veltrik {

// Posts the injector's events through an input device: XTest on X, the remote-desktop session on
// Wayland. Devices take no modifier flags, so the keys of the wanted modifiers are pressed with an
// ordinary key and the held ones not wanted are lifted, until that key is let go of (a compositor
// may read the modifiers only as the key goes up, or repeat it); Command and Control both become
// Control, Option becomes Alt. Scroll pixels become wheel clicks: a gesture gets its travel divided by the
// click distance, rounded to nearest, each click posted as soon as the travel reaches it, so half a
// click's travel already moves the page. Against the way the last click went, a click is due only
// once the travel is back a whole click, so a small reversal (a finger jittering on the glass) never
// posts clicks both ways. XTest offers no way to post smooth scrolling (its pointer has no scroll
// valuators), hence clicks; a device that scrolls smoothly gets the pixels as they come and the end
// of the gesture. Used on the injector's queue.
class InputDeviceSink final : public InputEventSink, public std::enable_shared_from_this<InputDeviceSink> {
public:
    static constexpr double pixelsPerWheelClick = 40;
    // A pause in scrolling longer than this ends the gesture and forgets its travel. The scroll
    // phase ends much sooner, between the events of a slow scroll, so it does not end the gesture.
    static constexpr double scrollGesturePause = 0.5;
    // More clicks than this from one event are dropped: nobody scrolls that far at once.
    static constexpr std::int64_t maxWheelClicksPerEvent = 50;
    // How long a spare keycode stays bound after its last use, so that clients that read the
    // keymap only when they handle the key press still find the character.
    static constexpr double spareKeySettle = 0.5;
    // How often a device that could not be opened (or went away) is tried again.
    static constexpr double reopenInterval = 1.0;

    using OpenDevice = std::function<std::unique_ptr<InputDevice>()>;
    using Later = std::function<void(double seconds, std::function<void()> work)>;

    static std::shared_ptr<InputDeviceSink> make(OpenDevice open, Later later, std::function<double()> clock);
    ~InputDeviceSink() override;

    void post(const PostedEvent& event) override;

    // The keysym of a controller key code; none for keys without one here.
    static std::optional<std::uint32_t> keysym(std::uint16_t code);
    // The keysym that types a character.
    static std::uint32_t characterKeysym(char32_t c);

private:
    InputDeviceSink(OpenDevice open, Later later, std::function<double()> clock);

    InputDevice* device();
    void mouse(const PostedEvent::Mouse& m);
    void scroll(const PostedEvent::Scroll& s);
    void key(const PostedEvent::Key& k);
    void text(const PostedEvent::Text& t);
    void moveTo(Point p);
    // One scroll axis of the running gesture.
    struct Wheel {
        double travel = 0;        // pixels scrolled
        std::int64_t clicks = 0;  // clicks posted for them, signed
        int lastWay = 0;          // the sign of the last click posted; 0 before the first
    };
    void wheel(Wheel& axis, std::int32_t pixels, std::uint8_t positive, std::uint8_t negative);
    std::set<std::uint32_t> heldModifierKeysyms() const;
    void settleSpareKeys();

    OpenDevice open_;
    Later later_;
    std::function<double()> clock_;
    std::unique_ptr<InputDevice> device_;
    std::optional<double> lastOpenAttempt_;
    // Controller modifier key codes held down, and the X keysym each holds.
    std::map<std::uint16_t, std::uint32_t> heldModifiers_;
    // Ordinary keys down, with the modifier keys pressed and lifted for each.
    struct Chord {
        std::uint32_t keysym;
        std::vector<std::uint32_t> pressed, lifted;
    };
    std::map<std::uint16_t, Chord> chords_;
    void forgetHeld();
    Wheel wheelY_, wheelX_;
    std::optional<double> lastScroll_;
    bool smoothScroll_ = false; // a smooth gesture is open on the device
    double lastSpareUse_ = 0;
    bool settlePending_ = false;
};

// An injector posting through the devices `open` makes, opened on the injector's queue when the
// first event comes and again after a failure.
std::shared_ptr<QueuedInputInjector> makeDeviceInputInjector(InputDeviceSink::OpenDevice open);

// The helper's injector on GNOME's Wayland session: through the remote-desktop sessions `sessions`
// gives (ownMutterSessions() for sessions of its own, or the screen capture's), asked again
// whenever the last one has closed.
std::shared_ptr<QueuedInputInjector> makeMutterInputInjector(MutterSessions sessions);

// The same through the desktop portal's remote-desktop session (the other Wayland desktops), the
// one the screen is captured from (PortalAccess::session).
std::shared_ptr<QueuedInputInjector> makePortalInputInjector(PortalSessions sessions);

// The helper's injector on X: XTest on its own connection to `display` ($DISPLAY when none), opened on
// the injector's queue when the first event comes.
std::shared_ptr<QueuedInputInjector> makeXTestInputInjector(const std::optional<std::string>& display = std::nullopt);

} // namespace veltrik
