#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

// Fakes a mouse and a keyboard on the display server: XTest on X, the remote-desktop session on
// Wayland. Owned and used by one thread. Every call may throw a std::runtime_error once the device
// cannot go on (the server or the session has gone); it is opened again then.
class InputDevice {
public:
    virtual ~InputDevice() = default;

    // Moves the pointer to desktop pixels (X: root-window pixels).
    virtual void movePointer(std::int32_t x, std::int32_t y) = 0;
    // X button numbers: 1 left, 2 middle, 3 right, 4 to 7 the wheels. On X with no window manager
    // running, a press of 1 to 3 also gives the input focus to the window under the pointer, as a
    // window manager would.
    virtual void button(std::uint8_t number, bool down) = 0;
    // Scrolls smoothly by pixels: positive scrolls up and left, as buttons 4 and 6 do. False when
    // the device has only wheel clicks (the buttons).
    virtual bool scroll(double /*vertical*/, double /*horizontal*/) { return false; }
    // The smooth scroll gesture has ended.
    virtual void endScroll() {}
    // Presses or lets go of the key that carries `keysym`; false when no key carries it.
    virtual bool key(std::uint32_t keysym, bool down) = 0;
    // Types the character of `keysym`: a press and a release, with Shift when the key carries it
    // only shifted. When no key carries it, XTest binds a keycode the keymap leaves unused to it
    // until restoreSpareKeys(). False when it cannot be typed.
    virtual bool type(std::uint32_t keysym) = 0;
    // Whether a spare keycode is bound.
    virtual bool hasSpareKeys() const = 0;
    // Unbinds every spare keycode again.
    virtual void restoreSpareKeys() = 0;
    // Sends what is buffered.
    virtual void flush() = 0;
};

// Records calls as text for tests: "move 10 20", "button 1 down", "key 0xffe3 up", "type 0x61".
class FakeInputDevice final : public InputDevice {
public:
    std::vector<std::string> calls;
    // Keysyms that no key carries and that cannot be typed.
    std::vector<std::uint32_t> missing;
    bool spare = false;
    bool lost = false; // every call throws when set

    void movePointer(std::int32_t x, std::int32_t y) override;
    void button(std::uint8_t number, bool down) override;
    bool key(std::uint32_t keysym, bool down) override;
    bool type(std::uint32_t keysym) override;
    bool hasSpareKeys() const override { return spare; }
    void restoreSpareKeys() override;
    void flush() override {}
};

} // namespace veltrik
