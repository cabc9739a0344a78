#pragma once

#include "platform/wayland/PortalAccess.hpp"

#include <memory>

namespace veltrik {

class UserDefaults;

// The settings key of the portal's restore token. The token stands for the user's grant: it is
// kept in the settings file (private to the user) and never logged.
inline constexpr const char* portalRestoreTokenKey = "portalRestoreToken";

// The desktop portal as the helper uses it: one session for the screen and the input, its restore
// token kept in `defaults`, so the desktop asks once and not again at the next start.
std::shared_ptr<PortalAccess> makeDesktopPortal(std::shared_ptr<UserDefaults> defaults, PortalAccess::Options options = {});

// The process's one, on the session bus, with the helper's settings file; made on first use and
// handed to the screen's choice (setDesktopPortal).
std::shared_ptr<PortalAccess> desktopPortal();

} // namespace veltrik
