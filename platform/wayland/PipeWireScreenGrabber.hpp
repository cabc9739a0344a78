#pragma once

#include "platform/screen/ScreenGrabber.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"

#include <memory>

namespace veltrik {

struct PipeWireGrabberOptions {
    MutterSessionOptions session;
    double firstFrameTimeout = 5; // seconds from the stream's start until its first picture
};

// The primary monitor through mutter's screen cast: a remote-desktop session of its own records
// the monitor and its PipeWire stream (BGRx or BGRA in shared memory) is consumed here. The
// compositor sends a picture only when the screen changed; the newest one is held until the next
// grab, so a still screen keeps its last picture. A change of the monitor's size or place (or a
// new primary monitor) is reported as resized, and the grab after it opens a new stream of the
// new monitor. Throws WaylandSessionError; its kind is closed once the compositor has ended the
// stream.
std::unique_ptr<ScreenGrabber> openPipeWireScreenGrabber(const PipeWireGrabberOptions& options = {});

} // namespace veltrik
