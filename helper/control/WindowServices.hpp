#pragma once

#include "core/dispatch/Executor.hpp"
#include "helper/control/MainTimers.hpp"
#include "platform/atspi/Accessibility.hpp"
#include "platform/windows/WindowSystem.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrik {

// What the window tracker and the window controller work through; platform() gives the helper's
// own, tests fill it with fakes.
struct WindowServices {
    // The main thread, where every call of the tracker and controller runs.
    std::shared_ptr<Executor> main;
    std::shared_ptr<MainTimers> timers;
    std::shared_ptr<Accessibility> accessibility;
    // Used on the main thread only; each tracker and controller has its own.
    std::shared_ptr<WindowSystem> windows;
    // The accessibility permission.
    std::function<bool()> trusted;
    // Windows exist that `windows` cannot see: the native windows of a Wayland session, which
    // has XWayland's X windows only. A command finding no window to act on then answers undone,
    // since the one in front may be such a window.
    bool hiddenWindows = false;
    // The helper's own process, whose windows are never reported or moved.
    std::int32_t ownPid = 0;
    // The overview command that stands for Mission Control: a program and its arguments, run
    // without a shell; empty when none is configured (the setting "overviewCommand").
    std::vector<std::string> overviewCommand;

    static WindowServices platform(std::shared_ptr<Executor> main);
    // The overview command from the helper's settings file ($XDG_CONFIG_HOME/VeltrikHelper/
    // defaults.json, key "overviewCommand", a list of texts); empty when unset or unreadable.
    static std::vector<std::string> overviewCommandSetting();
};

} // namespace veltrik
