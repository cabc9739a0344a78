/*
 * Turns a permission state into the list of problems to put before the user, and holds the rules
 * for relaunching, asking again, calling for attention and spacing capture retries. Each answer
 * comes from the arguments alone and nothing is kept between calls. The caller therefore has to
 * remember the previous state, the build last asked on and the retry count.
 */
#include "core/model/PermissionPolicy.hpp"

namespace veltrik {

std::string HelperPermissionState::logDescription() const {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("screenRecording ") + b(screenRecording) + " accessibility " + b(accessibility) +
           " captureFailed " + b(captureFailed) + " needsRelaunch " + b(needsRelaunch);
}

const char* caseName(HelperPermissionAction action) {
    switch (action) {
    case HelperPermissionAction::openScreenRecording: return "openScreenRecording";
    case HelperPermissionAction::openAccessibility: return "openAccessibility";
    case HelperPermissionAction::relaunch: return "relaunch";
    }
    // Reached only when the action holds a value outside the enum, for instance after an unchecked
    // cast.
    return "unknown";
}

namespace PermissionPolicy {

const std::string_view staleHint =
    "Already on? Select Quorvantel Helper in the list, remove it with the \u2212 button, add it again with + "
    "from the Applications folder, then relaunch the helper.";

std::string_view rawValue(Kind kind) {
    switch (kind) {
    case Kind::screenRecording: return "screenRecording";
    case Kind::accessibility: return "accessibility";
    case Kind::captureFailed: return "captureFailed";
    }
    return "";
}

std::optional<Kind> kindFromRawValue(std::string_view raw) {
    // Compares with rawValue, so both directions use the same texts; a new kind must be added to
    // this list or it will not be found.
    for (auto k : {Kind::screenRecording, Kind::accessibility, Kind::captureFailed})
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

std::vector<Issue> issues(const HelperPermissionState& state, std::string_view macName) {
    const std::string mac(macName);
    const std::string relaunchStep = "Tap Relaunch helper. Quorvantel reconnects in a few seconds.";
    std::vector<Issue> out;
    // The chain yields at most one screen issue: a missing permission hides a failed capture,
    // which in turn hides a due relaunch. Accessibility is tested separately below, so the result
    // holds none, one or two issues, the screen one first.
    if (!state.screenRecording) {
        out.push_back({Kind::screenRecording, "Screen Recording is off on " + mac,
                       "Quorvantel can't see the Mac's screen, so you get a test pattern.",
                       {"On the Mac, open System Settings > Privacy & Security > Screen Recording.",
                        "Turn on Quorvantel Helper.",
                        "Relaunch the helper. macOS only applies this one after a restart."},
                       std::string(staleHint), HelperPermissionAction::openScreenRecording, true});
    } else if (state.captureFailed) {
        out.push_back({Kind::captureFailed, "The screen on " + mac + " couldn't be captured",
                       "macOS lists Screen Recording as on but stopped the capture. A relaunch of the helper "
                       "usually fixes it.",
                       {relaunchStep}, std::string(staleHint), HelperPermissionAction::openScreenRecording, true});
    } else if (state.needsRelaunch) {
        // Shares its kind with the failed capture above, so the kind alone does not tell them
        // apart; this one carries no hint and no action.
        out.push_back({Kind::captureFailed, "Relaunch Quorvantel Helper",
                       "Screen Recording was turned on after the helper started. It takes effect after a relaunch.",
                       {relaunchStep}, std::nullopt, std::nullopt, true});
    }
    if (!state.accessibility) {
        out.push_back({Kind::accessibility, "Accessibility is off on " + mac,
                       "Taps, clicks and typing won't reach the Mac.",
                       {"On the Mac, open System Settings > Privacy & Security > Accessibility.",
                        "Turn on Quorvantel Helper. This one works right away."},
                       std::string(staleHint), HelperPermissionAction::openAccessibility, false});
    }
    return out;
}

bool relaunchNeeded(bool granted, bool grantedAtLaunch, bool captureFailed, bool openedPane) {
    // A permission granted after launch needs a relaunch even if capture has not failed; one that
    // was there at launch needs it only after a failure. Without the grant, having opened the pane
    // decides.
    if (granted) return captureFailed || !grantedAtLaunch;
    return openedPane;
}

bool shouldAsk(const std::optional<std::string>& askedBuild, std::string_view currentBuild) {
    // Any difference in the build text asks again, an older build included; the same build is not
    // asked twice.
    return !askedBuild || *askedBuild != currentBuild;
}

bool needsAttention(const std::optional<HelperPermissionState>& previous, const HelperPermissionState& current) {
    // With no earlier report to compare, anything short of ready counts.
    if (!previous) return !current.isReady();
    // Afterwards only a change for the worse counts: a permission lost or a capture newly failed.
    // A state that stays bad gives false, and so does needsRelaunch turning on.
    return (previous->screenRecording && !current.screenRecording) ||
           (previous->accessibility && !current.accessibility) ||
           (!previous->captureFailed && current.captureFailed);
}

double captureRetryDelay(std::int64_t retries) {
    // 5 · 2^4 already exceeds the cap, so larger counts never reach the shift.
    if (retries >= 4) return 60;
    // A negative count is treated as 0, since shifting by a negative amount is undefined.
    const std::int64_t n = retries < 0 ? 0 : retries;
    // Doubles from 5 seconds: counts 0 to 3 give 5, 10, 20 and 40, and from 4 on the early return
    // gives 60.
    const double delay = 5.0 * double(std::int64_t(1) << n);
    return delay < 60 ? delay : 60;
}

} // namespace PermissionPolicy
} // namespace veltrik
