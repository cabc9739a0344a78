/*
 * Turns the state of the desktop portal's consent into text for the user. A state still pending
 * gives a plain note, and one that went wrong gives a full issue with steps or effects spelled
 * out; no state gives both. With the screen shared and no problem reported, both functions return
 * nothing. Neither keeps anything between calls, so each answer depends on its arguments alone.
 */
#include "helper/app/PortalGuidance.hpp"

namespace veltrik::PortalGuidance {

std::optional<std::string> note(PortalAccess::State state) {
    switch (state) {
    case PortalAccess::State::notAsked:
        return "The desktop will ask for permission to share the screen and control input when a controller "
               "connects. Allow both in its dialog.";
    case PortalAccess::State::asking:
        return "Permission pending: the desktop is asking whether to share the screen and control input. Answer "
               "its dialog.";
    case PortalAccess::State::granted:
    case PortalAccess::State::refused:
    case PortalAccess::State::failed: return std::nullopt;
    }
    // The switch has no default label, so a compiler can warn when a new state is left out; only a
    // value outside the enumerators gets here.
    return std::nullopt;
}

// `problem` counts differently in each state: with granted it must be non-empty to make an issue,
// with refused it is ignored, and with failed it is passed on as it is, even when empty. Granted
// with an empty problem matches nothing and falls through to the end.
std::optional<PermissionPolicy::Issue> issue(PortalAccess::State state, const std::string& problem, std::string_view macName) {
    using Kind = PermissionPolicy::Kind;
    // The screen is shared, and this desktop's portal has no way to post input.
    if (state == PortalAccess::State::granted && !problem.empty())
        return PermissionPolicy::Issue{Kind::accessibility,
                                       "Input cannot be posted on " + std::string(macName),
                                       problem,
                                       {"The controller shows the screen; taps, clicks and typing do not reach the desktop."},
                                       std::nullopt,
                                       std::nullopt,
                                       false};
    if (state == PortalAccess::State::refused)
        return PermissionPolicy::Issue{
            Kind::screenRecording,
            "Screen sharing was not allowed on " + std::string(macName),
            "The desktop's dialog was declined, so the controller gets a test pattern and input does not reach "
            "the desktop.",
            {"Click Open Settings beside Screen Recording to be asked again.",
             "Allow sharing the screen and controlling input when the desktop asks."},
            std::nullopt,
            HelperPermissionAction::openScreenRecording,
            false};
    if (state == PortalAccess::State::failed)
        return PermissionPolicy::Issue{Kind::captureFailed,
                                       "The screen on " + std::string(macName) + " couldn't be shared",
                                       problem,
                                       {"Click Open Settings beside Screen Recording to try again.",
                                        "If it fails again, the desktop portal's own log says why."},
                                       std::nullopt,
                                       HelperPermissionAction::openScreenRecording,
                                       false};
    return std::nullopt;
}

} // namespace veltrik::PortalGuidance
