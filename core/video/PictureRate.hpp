#pragma once

#include <cstdint>
#include <deque>

namespace veltrik {

// How fast pictures really come, in their own time line (presentation times), so that rate
// control can give each picture the share of the bitrate its time deserves. The encoders budget
// per picture as if pictures came at the configured rate; scaling the bitrate they are given by
// `budgetFactor` makes the delivered rate follow time instead, without waiting for the next
// picture to learn the current one's duration.
class PictureRate {
public:
    // Over this much stream time the intervals are averaged.
    static constexpr double window = 1.0;
    // A picture after a pause is given at most this much time's worth of bits, so that it cannot
    // burst far past the link; pictures closer than this count at least this much.
    static constexpr double longestInterval = 0.1;
    static constexpr double shortestInterval = 1.0 / 240;

    // A picture's presentation time in microseconds; times only rise.
    void add(std::int64_t ptsMicros);
    // Mean interval between recent pictures in seconds, each clamped to the bounds above; before
    // a second picture, 1 / fps.
    double meanInterval(int fps) const;
    // What the bitrate given to an encoder configured for `fps` pictures a second is multiplied by.
    double budgetFactor(int fps) const;

private:
    struct Entry {
        std::int64_t pts;
        double interval;
    };
    std::deque<Entry> entries_;
    double sum_ = 0;
    std::int64_t last_ = 0;
    bool any_ = false;
};

} // namespace veltrik
