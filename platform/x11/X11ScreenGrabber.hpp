#pragma once

#include "platform/x11/X11Error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace veltrik {

// A picture of the primary monitor: 32-bit pixels, B, G, R and an unused byte in memory order.
struct X11Image {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    // The rows [changedFirst, changedEnd) were read by this grab; the others are as the grab
    // before left them.
    int changedFirst = 0;
    int changedEnd = 0;
};

// What arrived from the server since the last look.
struct X11ScreenEvents {
    bool damaged = false; // something on the screen changed
    bool resized = false; // the primary monitor has a new size or place; the next grab has it
};

// Reads the primary monitor of an X display (the whole screen when RandR knows of no monitor) and
// says when it changes. Owned and used by one thread.
class X11ScreenGrabber {
public:
    virtual ~X11ScreenGrabber() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;
    // Becomes readable when the server sends something; call processEvents then.
    virtual int fileDescriptor() const = 0;
    // Drains the events already received, including those read while waiting for a reply, so
    // call it before every wait on the descriptor. Throws X11Error connectionLost.
    virtual X11ScreenEvents processEvents() = 0;
    // Marks the screen as seen, then brings the kept picture of the primary monitor up to date:
    // only the rows that DAMAGE reported changed since the last grab are read, the whole monitor
    // when no change was reported, at the first grab and after a resize. The image is the whole
    // monitor and stays valid until the next grab or until the grabber is destroyed. Throws X11Error.
    virtual X11Image grab() = 0;
};

// The XCB backend: MIT-SHM reads of the primary monitor's part of the root window, driven by
// DAMAGE. Throws X11Error.
std::unique_ptr<X11ScreenGrabber> openXcbScreenGrabber(const std::optional<std::string>& display = std::nullopt);

} // namespace veltrik
