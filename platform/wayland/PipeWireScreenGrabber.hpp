#pragma once

#include "platform/screen/ScreenGrabber.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace veltrik {

// A compositor's recording of the primary monitor as a PipeWire node: mutter's own screen cast,
// or the desktop portal's.
class ScreenCast {
public:
    virtual ~ScreenCast() = default;
    virtual std::uint32_t pipeWireNode() const = 0;
    // A connection to the PipeWire daemon that has the node, for the grabber to own; -1 for this
    // process's own PipeWire daemon. Throws std::runtime_error.
    virtual int pipeWireRemote() = 0;
    virtual bool closed() const = 0;
    // The monitor changed its size or place, or another became primary: a new cast records it.
    virtual bool monitorChanged() const = 0;
    // Closed by the user (not for a change of the monitor, nor by the compositor going).
    virtual bool stoppedByUser() const { return false; }
    // Called, on any thread, when closed() or monitorChanged() may have become true.
    virtual void setChangedHandler(std::function<void()> handler) = 0;
    // Whether a stream that stops streaming has lost its node for good (a portal whose backend
    // went away says nothing else), so that the stream ends.
    virtual bool pauseEndsStream() const { return false; }
};

// mutter's screen cast of `session` (which records the primary monitor).
std::shared_ptr<ScreenCast> mutterScreenCast(std::shared_ptr<MutterRemoteDesktopSession> session);

struct PipeWireGrabberOptions {
    MutterSessionOptions session;
    double firstFrameTimeout = 5; // seconds from the stream's start until its first picture
    // Opens the cast of each new stream; when empty, a session of mutter's own with `session`.
    std::function<std::shared_ptr<ScreenCast>()> openCast = {};
};

// The primary monitor through mutter's screen cast (or the cast `openCast` gives): a remote-desktop
// session of its own records the monitor and its PipeWire stream (packed 32-bit RGB in shared memory,
// handed out as BGRx; a buffer whose layout does not fit its data is dropped) is consumed here. The
// compositor sends a picture only when the screen changed; the newest one is held until the next
// grab, so a still screen keeps its last picture. A change of the monitor's size or place (or a
// new primary monitor) is reported as resized, and the grab after it opens a new stream of the
// new monitor. A picture never outlives the buffer it was read from: once PipeWire takes the
// buffers back (the stream was negotiated again), grabs hand out the last picture copied, or a
// blank one of the new size, until a new one comes. Throws WaylandSessionError; its kind is closed
// once the compositor has ended the stream, stopped once the user has (PipeWire still there, the
// monitor as it was).
std::unique_ptr<ScreenGrabber> openPipeWireScreenGrabber(const PipeWireGrabberOptions& options = {});

} // namespace veltrik
