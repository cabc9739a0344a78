#pragma once

namespace veltrik {

// The process-wide monotonic clock in seconds. Only differences carry meaning, except that the
// console prints the raw value as its time stamp.
namespace HostClock {

// Seconds per tick of the underlying counter (a constant of the platform clock).
double secondsPerTick();
// Never decreases; no allocation, lock or system call beyond reading the counter.
double now();

} // namespace HostClock
} // namespace veltrik
