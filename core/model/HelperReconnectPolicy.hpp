#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

// The controller's back-off between reconnection attempts.
struct HelperReconnectPolicy {
    std::vector<double> delays{0.5, 1.0, 2.0, 4.0, 8.0};
    double steadyDelay = 10.0;
    std::int64_t maxAttempts = 16;

    // The bye text of a session ended because another controller connected.
    static constexpr std::string_view replacedReason = "Another iPad connected";

    // Seconds to wait before attempt n (1-based); nothing when no attempt is to be made.
    std::optional<double> delay(std::int64_t attempt) const;

    // Only while the session was wanted and neither stopped nor paused on this side, and never after
    // the helper said another controller took over.
    static bool shouldReconnect(bool wasConnected, bool userDisconnected, bool suspended,
                                const std::optional<std::string>& byeReason);

    bool operator==(const HelperReconnectPolicy&) const = default;
};

} // namespace veltrik
