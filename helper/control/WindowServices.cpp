#include "helper/control/WindowServices.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace veltrik {

std::vector<std::string> WindowServices::overviewCommandSetting() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') base = xdg;
    else if (const char* home = std::getenv("HOME")) base = std::filesystem::path(home) / ".config";
    else return {};
    std::ifstream in(base / "VeltrikHelper" / "defaults.json");
    if (!in) return {};
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) return {};
    const auto it = doc.find("overviewCommand");
    if (it == doc.end() || !it->is_array()) return {};
    std::vector<std::string> command;
    for (const auto& part : *it) {
        if (!part.is_string()) return {};
        command.push_back(part.get<std::string>());
    }
    return command;
}

WindowServices WindowServices::platform(std::shared_ptr<Executor> main) {
    WindowServices s;
    s.main = main;
    s.timers = MainTimers::on(main);
    s.accessibility = Accessibility::shared();
    std::shared_ptr<WindowSystem> windows = makeEwmhWindowSystem();
    s.windows = windows;
    // Input injection through XTEST is what the accessibility permission stands for here.
    std::weak_ptr<WindowSystem> weak = windows;
    s.trusted = [weak] {
        auto w = weak.lock();
        return w && w->inputTrusted();
    };
    s.ownPid = std::int32_t(::getpid());
    s.overviewCommand = overviewCommandSetting();
    return s;
}

} // namespace veltrik
