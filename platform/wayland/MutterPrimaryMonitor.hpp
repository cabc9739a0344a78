#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

namespace veltrik {

// The primary monitor as org.gnome.Mutter.DisplayConfig describes it.
struct MutterMonitor {
    std::string connector;
    std::string mode;
    int x = 0, y = 0;           // its place in the desktop
    int width = 0, height = 0;  // its current mode in pixels, turned as the monitor is
    double scale = 1;
    unsigned transform = 0;

    bool operator==(const MutterMonitor&) const = default;
};

// Nothing when the bus has no DisplayConfig (of the session's compositor, on the session bus) or it
// lists no primary monitor. `bus` nullptr: this process's session bus; `busAddress` the address
// `bus` was reached at ("": the session bus).
std::optional<MutterMonitor> mutterPrimaryMonitor(GDBusConnection* bus = nullptr, const std::string& busAddress = "",
                                                  int timeoutMs = 2000);

} // namespace veltrik
