#include "core/input/TouchConfiguration.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

double TouchConfiguration::scrollGain(double speed) const {
    if (!std::isfinite(speed) || !(scrollAccelerationRange > 0)) return 1;
    const double gain =
        std::min(1 + std::max(speed - scrollAccelerationStart, 0.0) / scrollAccelerationRange,
                 std::max(maxScrollGain, 1.0));
    // A NaN start or cap is no reason to stop scrolling.
    return std::isnan(gain) ? 1 : gain;
}

} // namespace veltrik
