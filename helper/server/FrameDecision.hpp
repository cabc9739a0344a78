#pragma once

#include <cstdint>

namespace veltrik {

// What the session does with a newly captured frame.
enum class FrameDecision : std::uint8_t {
    encode,
    skip, // paced out: too soon after the last encode; not counted
    drop, // the link is full, or the encoder is behind though it is faster than the frames come; counted as dropped
    busy, // the encoder is behind because its own time per frame is above the frame interval: the frame
          // takes the place of the one waiting, so the newest is coded next; not counted, since a lower
          // bitrate would not make the encoder faster
};

// What the frame decision looks at, read by the session for each new frame.
struct FrameConditions {
    std::int64_t bytesInFlight = 0;
    std::int64_t allowance = 0;
    int pending = 0;
    // The encoder's own time per frame lately and the time between frames, in seconds.
    double encoderTime = 0;
    double interval = 1.0 / 60;
    std::int64_t targetFPS = 60;
    double now = 0;
    double lastEncodeTime = 0;
};

// The byte and pending checks come first, so a frame refused by them counts as dropped even when
// pacing would have skipped it. Below 60 fps frames are paced to at least 0.9 / targetFPS apart.
FrameDecision decideFrame(const FrameConditions& c);

// Frames the encoder may hold unfinished before new ones are dropped.
inline constexpr int maxPendingFrames = 2;

} // namespace veltrik
