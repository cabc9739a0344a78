#include "core/control/BigUIPlanner.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

namespace veltrik::BigUIPlanner {

namespace {

// Usable, narrower HiDPI modes of the native aspect, one per point size, widest first.
std::vector<BigUIMode> candidates(const BigUIMode& native, const std::vector<BigUIMode>& modes) {
    const double aspect = double(native.width) / double(native.height);
    std::vector<BigUIMode> kept;
    std::unordered_map<std::string, std::size_t> byKey;
    for (const auto& mode : modes) {
        if (!mode.usable || mode.width >= native.width || !mode.isHiDPI() || mode.height <= 0) continue;
        if (std::fabs(double(mode.width) / double(mode.height) - aspect) / aspect > 0.02) continue;
        const auto key = std::to_string(mode.width) + "x" + std::to_string(mode.height);
        const auto [at, fresh] = byKey.try_emplace(key, kept.size());
        if (fresh) {
            kept.push_back(mode);
            continue;
        }
        // A higher refresh rate or a larger backing store wins.
        auto& held = kept[at->second];
        if (!(mode.refresh <= held.refresh && mode.pixelWidth <= held.pixelWidth)) held = mode;
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.width > b.width; });
    return kept;
}

// The mode nearest to the level's share of the native width; on a tie the wider one.
const BigUIMode& nearest(std::int64_t level, const BigUIMode& native, const std::vector<BigUIMode>& sorted) {
    const double target = widthFactors[std::size_t(level)] * double(native.width);
    const BigUIMode* pick = &sorted.front();
    for (const auto& mode : sorted)
        if (std::fabs(double(mode.width) - target) < std::fabs(double(pick->width) - target)) pick = &mode;
    return *pick;
}

} // namespace

std::optional<BigUIMode> plan(std::int64_t level, const BigUIMode& native, const std::vector<BigUIMode>& modes) {
    if ((level != 1 && level != 2) || native.width < 1 || native.height < 1) return std::nullopt;
    const auto sorted = candidates(native, modes);
    if (sorted.empty()) return std::nullopt;
    const BigUIMode& pick = nearest(level, native, sorted);
    if (level == 2 && nearest(1, native, sorted).width == pick.width) {
        // Larger must look larger than Large: step down to the widest narrower mode.
        for (const auto& mode : sorted)
            if (mode.width < pick.width) return mode;
    }
    return pick;
}

} // namespace veltrik::BigUIPlanner
