#include "helper/server/FrameDecision.hpp"

namespace veltrik {

FrameDecision decideFrame(const FrameConditions& c) {
    if (c.bytesInFlight > c.allowance) return FrameDecision::drop;
    if (c.pending >= maxPendingFrames) return c.encoderTime > c.interval ? FrameDecision::busy : FrameDecision::drop;
    // A rate of 0 never arises; it is taken as no pacing rather than as never.
    const bool paced = c.targetFPS >= 60 || c.targetFPS <= 0 || c.now - c.lastEncodeTime >= 0.9 / double(c.targetFPS);
    return paced ? FrameDecision::encode : FrameDecision::skip;
}

} // namespace veltrik
