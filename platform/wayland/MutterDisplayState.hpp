#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

// mutter's display configuration as org.gnome.Mutter.DisplayConfig.GetCurrentState gives it: the
// one reader of it, for the display modes and the primary monitor alike.
struct MutterDisplayState {
    struct Mode {
        std::string id;
        int width = 0, height = 0; // pixels
        double refresh = 0;
        std::vector<double> scales; // the scales mutter supports for this mode
        bool current = false, preferred = false;
    };
    struct Monitor {
        std::string connector, vendor, product, serial;
        std::vector<Mode> modes;
    };
    struct LogicalMonitor {
        int x = 0, y = 0;
        double scale = 1;
        std::uint32_t transform = 0;
        bool primary = false;
        std::vector<std::string> connectors;
    };

    std::uint32_t serial = 0; // what ApplyMonitorsConfig must name
    std::vector<Monitor> monitors;
    std::vector<LogicalMonitor> logical;
};

// Asks mutter on `bus`, reached at `busAddress` ("": the session bus), never starting it; nothing
// when it does not answer within `timeoutMs`, or when the name's owner is not the one mutterOwner
// allows (on the session bus, the session's compositor).
std::optional<MutterDisplayState> readMutterDisplayState(GDBusConnection* bus, const std::string& busAddress,
                                                         int timeoutMs);

} // namespace veltrik
