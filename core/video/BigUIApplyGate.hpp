/*
 * Decides whether a requested level is applied now, skipped as already in place, or refused for
 * coming too soon after the last application.
 */
#pragma once

#include <cstdint>
#include <optional>

namespace veltrik {

enum class BigUIApplyDecision : std::uint8_t { noop, apply, throttled };

namespace BigUIApplyGate {

// Seconds between two applications of a Big UI level.
inline constexpr double throttle = 3.0;

inline BigUIApplyDecision decide(std::int64_t requested, std::int64_t current, bool currentApplied,
                                 std::optional<double> lastApplied, double now) {
    if (requested == current && currentApplied) return BigUIApplyDecision::noop;
    if (!lastApplied) return BigUIApplyDecision::apply;
    // Both times must be seconds from one clock; a gap of exactly 3.0 applies.
    if (now - *lastApplied < throttle) return BigUIApplyDecision::throttled;
    return BigUIApplyDecision::apply;
}

} // namespace BigUIApplyGate
} // namespace veltrik
