#pragma once

#include "core/model/HelperPermissionState.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

// The pure rules and user-facing texts built from the permission state.
namespace PermissionPolicy {

enum class Kind { screenRecording, accessibility, captureFailed };

std::string_view rawValue(Kind kind);
std::optional<Kind> kindFromRawValue(std::string_view raw);

struct Issue {
    Kind kind;
    std::string title;
    std::string detail;
    std::vector<std::string> steps;
    std::optional<std::string> staleHint;
    std::optional<HelperPermissionAction> openAction;
    bool offerRelaunch = false;

    bool operator==(const Issue&) const = default;
};

// Where the settings for each permission live. There is no privacy pane on this platform; the
// application shell logs these when asked to open one.
inline constexpr std::string_view screenRecordingSettingsURL = "settings://privacy/screen-recording";
inline constexpr std::string_view accessibilitySettingsURL = "settings://privacy/accessibility";
extern const std::string_view staleHint;

// At most two issues, the screen issue first.
std::vector<Issue> issues(const HelperPermissionState& state, std::string_view macName);

bool relaunchNeeded(bool granted, bool grantedAtLaunch, bool captureFailed, bool openedPane);
bool shouldAsk(const std::optional<std::string>& askedBuild, std::string_view currentBuild);
bool needsAttention(const std::optional<HelperPermissionState>& previous, const HelperPermissionState& current);
// min(5 · 2^n, 60) seconds, negative n counted as 0.
double captureRetryDelay(std::int64_t retries);

} // namespace PermissionPolicy
} // namespace veltrik
