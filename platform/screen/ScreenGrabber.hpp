#pragma once

#include <cstdint>

namespace veltrik {

// A picture of the primary monitor: 32-bit pixels, B, G, R and an unused byte in memory order.
struct ScreenImage {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    // The rows [changedFirst, changedEnd) changed since the grab before; the others are as that
    // grab left them.
    int changedFirst = 0;
    int changedEnd = 0;
};

// What arrived from the display since the last look.
struct ScreenEvents {
    bool damaged = false; // something on the screen changed
    bool resized = false; // the primary monitor has a new size or place; the next grab has it
};

// Reads the primary monitor of the desktop and says when it changes: the X backend
// (openXcbScreenGrabber) or a compositor's stream (openPipeWireScreenGrabber). Owned and used by
// one thread. Backends throw their own errors (derived from std::runtime_error); an X11Error other
// than connectionLost may pass, any other error means the capture has ended.
class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;
    // Becomes readable when the display sends something; call processEvents then.
    virtual int fileDescriptor() const = 0;
    // Drains the events already received, so call it before every wait on the descriptor.
    virtual ScreenEvents processEvents() = 0;
    // Marks the screen as seen, then brings the kept picture of the primary monitor up to date.
    // The image is the whole monitor and stays valid until the next grab or until the grabber is
    // destroyed; a still screen keeps its last picture.
    virtual ScreenImage grab() = 0;
};

} // namespace veltrik
