/*
 * Decides whether to reconnect and how long to wait first.
 */
#include "core/model/HelperReconnectPolicy.hpp"

namespace veltrik {

std::optional<double> HelperReconnectPolicy::delay(std::int64_t attempt) const {
    if (attempt < 1 || attempt > maxAttempts) return std::nullopt;
    // With the defaults attempt 5 waits 8 seconds, attempts 6 to 16 wait 10, and 17 gets nothing.
    if (std::uint64_t(attempt) <= delays.size()) return delays[std::size_t(attempt - 1)];
    return steadyDelay;
}

bool HelperReconnectPolicy::shouldReconnect(bool wasConnected, bool userDisconnected, bool suspended,
                                            const std::optional<std::string>& byeReason) {
    // An absent reason compares unequal, so it does not block reconnecting.
    return wasConnected && !userDisconnected && !suspended && byeReason != replacedReason;
}

} // namespace veltrik
