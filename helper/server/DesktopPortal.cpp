/*
 * Connects the portal's restore token to the helper's settings through a load and a save hook, and
 * holds the one portal the process shares.
 */
#include "helper/server/DesktopPortal.hpp"

#include "helper/base/UserDefaults.hpp"
#include "platform/desktop/DesktopSession.hpp"

#include <mutex>

namespace veltrik {

// Hooks already set in options are replaced. Both new ones share ownership of defaults, so the
// settings live as long as the hooks do.
std::shared_ptr<PortalAccess> makeDesktopPortal(std::shared_ptr<UserDefaults> defaults, PortalAccess::Options options) {
    // An empty text is no token: the settings cannot remove a key.
    options.loadToken = [defaults] {
        auto token = defaults->string(portalRestoreTokenKey);
        return token && !token->empty() ? token : std::nullopt;
    };
    options.saveToken = [defaults](const std::optional<std::string>& token) {
        defaults->set(portalRestoreTokenKey, token.value_or(""));
    };
    return std::make_shared<PortalAccess>(std::move(options));
}

std::shared_ptr<PortalAccess> desktopPortal() {
    static std::once_flag made;
    static std::shared_ptr<PortalAccess> portal;
    // Concurrent first callers wait here until the portal is made and registered.
    std::call_once(made, [] {
        portal = makeDesktopPortal(std::make_shared<UserDefaults>());
        setDesktopPortal(portal);
    });
    return portal;
}

} // namespace veltrik
