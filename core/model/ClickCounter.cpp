/*
 * Extends or restarts a click run by comparing each press with the one before it, not with the
 * first, so a long run may drift.
 */
#include "core/model/ClickCounter.hpp"

#include <cmath>

namespace veltrik {

long ClickCounter::registerPress(HelperMouseButton button, double x, double y, double time) {
    const bool continues = lastButton == button && time - lastTime <= interval &&
                           std::fabs(x - lastPoint.x) <= slop && std::fabs(y - lastPoint.y) <= slop;
    count = continues ? count + 1 : 1;
    lastButton = button;
    lastTime = time;
    lastPoint = {x, y};
    return count;
}

} // namespace veltrik
