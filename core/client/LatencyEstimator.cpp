/*
 * Pairs a send time with the next receive time and blends the delay into a running average.
 */
#include "core/client/LatencyEstimator.hpp"

#include <cmath>

namespace veltrik {

double LatencyEstimator::effectiveAlpha() const {
    if (alpha >= 1) return 1;
    return alpha > 0.0001 ? alpha : 0.0001;
}

void LatencyEstimator::markSent(double time) {
    if (std::isfinite(time) && !pendingSentAt) pendingSentAt = time;
}

std::optional<double> LatencyEstimator::receive(double time) {
    if (!std::isfinite(time) || !pendingSentAt) return std::nullopt;
    const double d = time - *pendingSentAt;
    pendingSentAt.reset();
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    const double a = effectiveAlpha();
    // The first delay becomes the estimate as it is. Later, weight 0.25, estimate 0.1 and delay
    // 0.2 give 0.125.
    estimate = estimate ? d * a + *estimate * (1 - a) : d;
    return d;
}

} // namespace veltrik
