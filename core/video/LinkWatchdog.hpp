#pragma once

#include <optional>

namespace veltrik::LinkWatchdog {

// How long a silent link is tolerated, in seconds: longer for a remote link, and longest just
// after the link came back (fewer than 5 seconds ago).
inline double timeout(bool remote, std::optional<double> secondsSinceResume) {
    const double base = remote ? 8.0 : 6.0;
    if (secondsSinceResume && *secondsSinceResume >= 0 && *secondsSinceResume < 5) return 15.0;
    return base;
}

} // namespace veltrik::LinkWatchdog
