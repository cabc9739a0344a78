#pragma once

#include <cstdint>

namespace veltrik {

// What the session does with a newly captured frame.
enum class FrameDecision : std::uint8_t {
    encode,
    skip, // paced out: too soon after the last encode; not counted
    drop, // the link or the encoder is full; counted as dropped
};

// The byte and pending checks come first, so a frame refused by them counts as dropped even when
// pacing would have skipped it. Below 60 fps frames are paced to at least 0.9 / targetFPS apart.
FrameDecision decideFrame(std::int64_t bytesInFlight, std::int64_t allowance, int pending, std::int64_t targetFPS,
                          double now, double lastEncodeTime);

// Frames the encoder may hold unfinished before new ones are dropped.
inline constexpr int maxPendingFrames = 2;

} // namespace veltrik
