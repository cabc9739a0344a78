/*
 * Packs the helper's permission report into one byte and back, and derives from it whether capture
 * can run and whether the helper is ready. The packing and unpacking repeat the same bit values,
 * so they must change together. The packed byte is also the hash, which gives equal states equal
 * hashes.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace veltrik {

// What the helper reports about its two permissions; the wire form is flags().
struct HelperPermissionState {
    bool screenRecording = false;
    bool accessibility = false;
    bool captureFailed = false; // Screen Recording counts as granted, but starting capture failed.
    bool needsRelaunch = false;

    // Filled by position, so it depends on the declaration order of the fields above.
    static constexpr HelperPermissionState allGranted() { return {true, true, false, false}; }

    constexpr std::uint8_t flags() const {
        return std::uint8_t((screenRecording ? 1 : 0) | (accessibility ? 2 : 0) | (captureFailed ? 4 : 0) |
                            (needsRelaunch ? 8 : 0));
    }
    // Bits 16 to 128 are ignored.
    static constexpr HelperPermissionState fromFlags(std::uint8_t flags) {
        // Also positional: flags 5 is 1 + 4, which sets screenRecording and captureFailed.
        return {(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0};
    }

    constexpr bool canCapture() const { return screenRecording && !captureFailed; }
    // needsRelaunch is left out, so a state can be ready while a relaunch is still due.
    constexpr bool isReady() const { return screenRecording && accessibility && !captureFailed; }
    std::string logDescription() const;

    bool operator==(const HelperPermissionState&) const = default;
};

enum class HelperPermissionAction : std::uint8_t { openScreenRecording = 1, openAccessibility = 2, relaunch = 3 };

inline constexpr HelperPermissionAction allHelperPermissionActions[] = {
    HelperPermissionAction::openScreenRecording, HelperPermissionAction::openAccessibility,
    HelperPermissionAction::relaunch};

inline std::optional<HelperPermissionAction> helperPermissionAction(std::uint8_t raw) {
    // The range check keeps the cast within the declared actions; 0 and 4 give nothing.
    if (raw >= 1 && raw <= 3) return HelperPermissionAction(raw);
    return std::nullopt;
}

// The case name, as logs print it.
const char* caseName(HelperPermissionAction action);

} // namespace veltrik

template <> struct std::hash<veltrik::HelperPermissionState> {
    std::size_t operator()(const veltrik::HelperPermissionState& s) const { return s.flags(); }
};
