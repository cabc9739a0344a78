/*
 * Builds the real set of services behind window tracking and control, all hung on the one main
 * executor passed in, and reads the overview command from the settings.
 */
#include "helper/control/WindowServices.hpp"

#include "helper/base/UserDefaults.hpp"
#include "platform/desktop/DesktopSession.hpp"

#include <unistd.h>

namespace veltrik {

std::vector<std::string> WindowServices::overviewCommandSetting() {
    return UserDefaults().stringList("overviewCommand").value_or(std::vector<std::string>{});
}

WindowServices WindowServices::platform(std::shared_ptr<Executor> main) {
    WindowServices s;
    s.main = main;
    s.timers = MainTimers::on(main);
    s.accessibility = Accessibility::shared();
    std::shared_ptr<WindowSystem> windows = openWindowSystem();
    s.windows = windows;
    // Input injection through XTEST is what the accessibility permission stands for here.
    std::weak_ptr<WindowSystem> weak = windows;
    // The weak reference keeps this check from holding the window system alive; once its last
    // owner is gone, the answer is false.
    s.trusted = [weak] {
        auto w = weak.lock();
        return w && w->inputTrusted();
    };
    s.hiddenWindows = desktopKind() == DesktopKind::wayland;
    s.ownPid = std::int32_t(::getpid());
    s.overviewCommand = overviewCommandSetting();
    return s;
}

} // namespace veltrik
