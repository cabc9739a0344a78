#pragma once

#include "core/model/HelperLinkKind.hpp"

#include <cstdint>
#include <optional>

namespace veltrik {

// The rate controller of one session: from round-trip times and dropped pictures it picks the
// encoder's bitrate, the pacing frame rate and the bytes the connection may hold unacknowledged.
// A plain value: no clock, no thread; the session guards it with its own lock.
struct AdaptiveStreamController {
    struct Profile {
        std::int64_t startBitrate = 0;
        std::int64_t minBitrate = 0;
        std::int64_t maxBitrate = 0;
        std::int64_t increase = 0;
        double decreaseFactor = 1.0;

        static const Profile local;
        static const Profile remote;

        bool operator==(const Profile&) const = default;
    };

    HelperLinkKind kind = HelperLinkKind::local;
    std::int64_t bitrate = 0; // bits per second
    std::int64_t targetFPS = 0;
    std::optional<double> baseRTT; // milliseconds, smoothed lower envelope
    std::optional<double> lastRTT; // milliseconds

    static constexpr double baselineSmoothing = 0.02;
    static constexpr std::int64_t lowRateTier = 800'000;
    static constexpr std::int64_t midRateTier = 1'500'000;
    static constexpr std::int64_t remoteFullRateBitrate = 6'000'000;
    static constexpr double remoteFullRateRTT = 40.0;
    static constexpr double pacingFactor = 0.9;

    explicit AdaptiveStreamController(HelperLinkKind kind);

    // Switches profiles; the round-trip times stay.
    void setKind(HelperLinkKind newKind);
    // Negative, infinite and NaN values are ignored.
    void recordRTT(double milliseconds);
    // One adaptation step; only the dropped count moves the rate.
    void update(std::int64_t sent, std::int64_t dropped);

    // Bytes the connection may have in flight before the session drops pictures.
    std::int64_t inFlightBudget() const;
    bool shouldSendFrame(double secondsSinceLastFrame) const;
    bool isCongested() const;
    const Profile& profile() const;

    bool operator==(const AdaptiveStreamController&) const = default;
};

inline constexpr AdaptiveStreamController::Profile AdaptiveStreamController::Profile::local{
    8'000'000, 2'000'000, 12'000'000, 1'000'000, 0.75};
inline constexpr AdaptiveStreamController::Profile AdaptiveStreamController::Profile::remote{
    2'500'000, 400'000, 8'000'000, 300'000, 0.7};

} // namespace veltrik
