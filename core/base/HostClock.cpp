/*
 * Turns the steady clock's tick count into seconds as a double, using the tick length that the
 * clock type itself declares.
 */
#include "core/base/HostClock.hpp"

#include <chrono>

namespace veltrik::HostClock {

using Counter = std::chrono::steady_clock;

double secondsPerTick() {
    static const double value = double(Counter::period::num) / double(Counter::period::den);
    return value;
}

double now() {
    const auto ticks = Counter::now().time_since_epoch().count();
    return double(ticks) * secondsPerTick();
}

} // namespace veltrik::HostClock
