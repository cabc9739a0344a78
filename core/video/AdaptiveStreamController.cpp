/*
 * Raises the bitrate by a fixed step on each update and cuts it by a factor under trouble, within
 * the profile's limits. recordRTT feeds the baseline and latest delay that the next update
 * compares; only the remote kind reacts to them, while local reacts to drops alone. Frame rate and
 * in-flight budget then follow from the resulting bitrate.
 */
#include "core/video/AdaptiveStreamController.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {
namespace {

// Factors apply in floating point, rounded half away from zero.
std::int64_t scaled(std::int64_t value, double factor) { return std::llround(double(value) * factor); }

std::int64_t remoteFPS(std::int64_t bitrate) {
    if (bitrate < AdaptiveStreamController::lowRateTier) return 15;
    if (bitrate < AdaptiveStreamController::midRateTier) return 20;
    return 30;
}

} // namespace

AdaptiveStreamController::AdaptiveStreamController(HelperLinkKind kind)
    : kind(kind),
      bitrate(kind == HelperLinkKind::remote ? Profile::remote.startBitrate : Profile::local.startBitrate),
      targetFPS(kind == HelperLinkKind::remote ? 30 : 60) {}

void AdaptiveStreamController::setKind(HelperLinkKind newKind) {
    if (newKind == kind) return;
    kind = newKind;
    if (kind == HelperLinkKind::local) {
        bitrate = std::max(bitrate, Profile::local.minBitrate);
        targetFPS = 60;
    } else {
        // Going remote caps the rate at 2.5 Mbit/s, so a fast local rate is not carried over.
        bitrate = std::min(bitrate, Profile::remote.startBitrate);
        targetFPS = remoteFPS(bitrate);
    }
}

void AdaptiveStreamController::recordRTT(double milliseconds) {
    if (!std::isfinite(milliseconds) || milliseconds < 0) return;
    lastRTT = milliseconds;
    // A lower sample replaces the baseline at once; a higher one moves it only 2% of the way: 20
    // ms, then 120 ms, gives 22 ms.
    if (!baseRTT || milliseconds < *baseRTT)
        baseRTT = milliseconds;
    else
        baseRTT = *baseRTT + (milliseconds - *baseRTT) * baselineSmoothing;
}

bool AdaptiveStreamController::isCongested() const {
    return baseRTT && lastRTT && *lastRTT > 2 * *baseRTT + 80;
}

void AdaptiveStreamController::update(std::int64_t /*sent*/, std::int64_t dropped) {
    const Profile& p = profile();
    if (kind == HelperLinkKind::local) {
        bitrate = dropped >= 1 ? std::max(scaled(bitrate, p.decreaseFactor), p.minBitrate)
                               : std::min(bitrate + p.increase, p.maxBitrate);
        targetFPS = 60;
        return;
    }
    // With a 20 ms baseline, the rate holds above 70 ms and falls above 120 ms. Without any RTT,
    // only drops stop the increase.
    enum { decrease, hold, increase } step = increase;
    if (dropped >= 1 || isCongested())
        step = decrease;
    else if (baseRTT && lastRTT && *lastRTT > 1.5 * *baseRTT + 40)
        step = hold;
    if (step == decrease)
        bitrate = std::max(scaled(bitrate, p.decreaseFactor), p.minBitrate);
    else if (step == increase)
        bitrate = std::min(bitrate + p.increase, p.maxBitrate);

    targetFPS = remoteFPS(bitrate);
    if (targetFPS == 30 && lastRTT && *lastRTT < remoteFullRateRTT && bitrate >= remoteFullRateBitrate)
        targetFPS = 60;
}

std::int64_t AdaptiveStreamController::inFlightBudget() const {
    // Local allows 100 ms of bitrate, remote 150 ms, with floors of 150,000 and 60,000 bytes.
    if (kind == HelperLinkKind::local) return bitrate >= 12'000'000 ? bitrate / 80 : 150'000;
    return bitrate * 3 >= 9'600'000 ? bitrate * 3 / 160 : 60'000;
}

bool AdaptiveStreamController::shouldSendFrame(double secondsSinceLastFrame) const {
    if (targetFPS >= 60) return true;
    // The 0.9 factor tolerates early frames: at 30 fps, 30 ms suffices instead of 33.3.
    return secondsSinceLastFrame >= pacingFactor / double(targetFPS);
}

const AdaptiveStreamController::Profile& AdaptiveStreamController::profile() const {
    return kind == HelperLinkKind::remote ? Profile::remote : Profile::local;
}

} // namespace veltrik
