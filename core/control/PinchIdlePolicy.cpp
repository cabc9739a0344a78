#include "core/control/PinchIdlePolicy.hpp"

#include <cmath>

namespace veltrik {

double PinchIdlePolicy::noteActivity(double now) {
    // A bad time would keep the mode from ever going idle.
    if (std::isfinite(now)) lastActivity = now;
    return now + timeout;
}

bool PinchIdlePolicy::isIdle(double now) const { return lastActivity && now - *lastActivity >= timeout; }

} // namespace veltrik
