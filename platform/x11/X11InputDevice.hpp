#pragma once

#include "platform/x11/X11Error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

// Fakes a mouse and a keyboard on an X display. Owned and used by one thread. Every call may
// throw X11Error (connectionLost once the server has gone).
class X11InputDevice {
public:
    virtual ~X11InputDevice() = default;

    // Moves the pointer to root-window pixels.
    virtual void movePointer(std::int32_t x, std::int32_t y) = 0;
    // X button numbers: 1 left, 2 middle, 3 right, 4 to 7 the wheels. With no window manager
    // running (none names itself and none redirects the root's children), a press of 1 to 3 also
    // gives the input focus to the window under the pointer, as a window manager would.
    virtual void button(std::uint8_t number, bool down) = 0;
    // Presses or lets go of the key that carries `keysym`; false when no key carries it.
    virtual bool key(std::uint32_t keysym, bool down) = 0;
    // Types the character of `keysym`: a press and a release, with Shift when the key carries it
    // only shifted. When no key carries it, a keycode the keymap leaves unused is bound to it
    // until restoreSpareKeys(). False when it cannot be typed.
    virtual bool type(std::uint32_t keysym) = 0;
    // Whether a spare keycode is bound.
    virtual bool hasSpareKeys() const = 0;
    // Unbinds every spare keycode again.
    virtual void restoreSpareKeys() = 0;
    // Sends what is buffered.
    virtual void flush() = 0;
};

// XTest on its own XCB connection to `display` ($DISPLAY when none). Throws X11Error when the
// display cannot be opened or lacks XTEST. Spare keycodes still bound are unbound on destruction.
std::unique_ptr<X11InputDevice> openXTestInputDevice(const std::optional<std::string>& display = std::nullopt);

// Records calls as text for tests: "move 10 20", "button 1 down", "key 0xffe3 up", "type 0x61".
class FakeX11InputDevice final : public X11InputDevice {
public:
    std::vector<std::string> calls;
    // Keysyms that no key carries and that cannot be typed.
    std::vector<std::uint32_t> missing;
    bool spare = false;
    bool lost = false; // throws connectionLost when set

    void movePointer(std::int32_t x, std::int32_t y) override;
    void button(std::uint8_t number, bool down) override;
    bool key(std::uint32_t keysym, bool down) override;
    bool type(std::uint32_t keysym) override;
    bool hasSpareKeys() const override { return spare; }
    void restoreSpareKeys() override;
    void flush() override {}
};

} // namespace veltrik
