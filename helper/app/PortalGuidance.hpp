#pragma once

#include "core/model/PermissionPolicy.hpp"
#include "platform/wayland/PortalAccess.hpp"

#include <optional>
#include <string>
#include <string_view>

// What the window says about the desktop portal's consent, where the screen and input come
// through the portal: the desktop asks in a dialog of its own, and no settings pane grants them.
namespace veltrik::PortalGuidance {

// The line under the Screen Recording row before the screen is shared; nothing once it is, or
// once the issue says what went wrong.
std::optional<std::string> note(PortalAccess::State state);

// In place of the permission policy's screen issue after a refusal or a failure.
std::optional<PermissionPolicy::Issue> issue(PortalAccess::State state, const std::string& problem, std::string_view macName);

} // namespace veltrik::PortalGuidance
