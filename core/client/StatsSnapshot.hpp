#pragma once

#include <optional>

namespace veltrik {

// A session's figures at one moment.
struct StatsSnapshot {
    double framesPerSecond = 0;
    std::optional<double> latencySeconds;
    double bytesPerSecond = 0;

    bool operator==(const StatsSnapshot&) const = default;
};

} // namespace veltrik
