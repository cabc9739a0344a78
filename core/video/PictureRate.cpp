/*
 * Keeps a sliding window of clamped picture intervals with their running sum, so a mean needs no
 * walk over the entries. The first picture only sets the time the next interval starts from.
 */
#include "core/video/PictureRate.hpp"

#include <algorithm>

namespace veltrik {

void PictureRate::add(std::int64_t ptsMicros) {
    if (any_) {
        const double interval = std::clamp(double(ptsMicros - last_) / 1e6, shortestInterval, longestInterval);
        entries_.push_back({ptsMicros, interval});
        sum_ += interval;
        const auto oldest = ptsMicros - std::int64_t(window * 1e6);
        while (entries_.size() > 1 && entries_.front().pts <= oldest) {
            sum_ -= entries_.front().interval;
            entries_.pop_front();
        }
    }
    last_ = ptsMicros;
    any_ = true;
}

double PictureRate::meanInterval(int fps) const {
    if (entries_.empty()) return 1.0 / std::max(fps, 1);
    return std::clamp(sum_ / double(entries_.size()), shortestInterval, longestInterval);
}

// At fps 60 with pictures arriving every 1/30 s, the factor is 2.
double PictureRate::budgetFactor(int fps) const { return meanInterval(fps) * double(std::max(fps, 1)); }

} // namespace veltrik
