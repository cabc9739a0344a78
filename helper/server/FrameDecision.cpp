#include "helper/server/FrameDecision.hpp"

namespace veltrik {

FrameDecision decideFrame(std::int64_t bytesInFlight, std::int64_t allowance, int pending, std::int64_t targetFPS,
                          double now, double lastEncodeTime) {
    if (bytesInFlight > allowance || pending >= maxPendingFrames) return FrameDecision::drop;
    // A rate of 0 never arises; it is taken as no pacing rather than as never.
    const bool paced = targetFPS >= 60 || targetFPS <= 0 || now - lastEncodeTime >= 0.9 / double(targetFPS);
    return paced ? FrameDecision::encode : FrameDecision::skip;
}

} // namespace veltrik
