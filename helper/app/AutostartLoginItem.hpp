#pragma once

#include "helper/app/ControllerServices.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace veltrik {

// Launch at login as the desktop starts programs: an XDG autostart entry naming the helper's
// absolute executable, $XDG_CONFIG_HOME/autostart/org.veltrik.helper.desktop.
class AutostartLoginItem final : public LoginItem {
public:
    explicit AutostartLoginItem(std::string executable, std::filesystem::path file = defaultFile());
    static std::filesystem::path defaultFile();

    bool enabled() override;
    std::optional<std::string> setEnabled(bool on) override;

    // The entry's text for an executable; the path is quoted for the Exec key.
    static std::string entryText(const std::string& executable);

private:
    const std::string executable_;
    const std::filesystem::path file_;
};

} // namespace veltrik
