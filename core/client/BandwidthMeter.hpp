#pragma once

#include <cstdint>
#include <vector>

namespace veltrik {

// Byte counts over a sliding window (seconds on the caller's clock). A sample exactly one window
// old is still inside it.
struct BandwidthMeter {
    struct Sample {
        double time = 0;
        std::int64_t bytes = 0;
        bool operator==(const Sample&) const = default;
    };

    double window = 0;

    explicit BandwidthMeter(double window) : window(window) {}

    const std::vector<Sample>& samples() const { return samples_; }
    // Appends the count at a finite time and prunes there; negative counts are ignored.
    void record(std::int64_t bytes, double time);
    // Drops the leading samples older than the window ending at now; all of them when the window
    // is not positive. A time that is not finite changes nothing.
    void prune(double now);
    // The bytes of the samples with now - window <= time <= now, per second; 0 for a window that
    // is not positive or a time that is not finite.
    double rate(double now) const;

    bool operator==(const BandwidthMeter&) const = default;

private:
    std::vector<Sample> samples_; // oldest first
};

} // namespace veltrik
