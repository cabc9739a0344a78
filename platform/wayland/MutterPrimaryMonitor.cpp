/*
 * Joins the logical monitor marked primary with the current mode of the monitor behind its first
 * connector. The state is read anew on each call, so comparing two results shows whether the
 * primary monitor moved or changed.
 */
#include "platform/wayland/MutterPrimaryMonitor.hpp"

#include "platform/wayland/MutterDisplayState.hpp"
#include "platform/wayland/SessionBus.hpp"

namespace veltrik {

std::optional<MutterMonitor> mutterPrimaryMonitor(GDBusConnection* bus, const std::string& busAddress, int timeoutMs) {
    GDBusConnection* own = nullptr;
    if (!bus) {
        std::string problem;
        if (!(own = connectSessionBus("", problem))) return std::nullopt;
        bus = own;
    }
    // A connection opened here is on the session bus, so its address is "" whatever the caller
    // passed.
    const auto state = readMutterDisplayState(bus, own ? "" : busAddress, timeoutMs);
    if (own) {
        g_dbus_connection_close_sync(own, nullptr, nullptr);
        g_object_unref(own);
    }
    if (!state) return std::nullopt;
    for (const auto& logical : state->logical) {
        if (!logical.primary || logical.connectors.empty()) continue;
        MutterMonitor m;
        m.connector = logical.connectors.front();
        m.x = logical.x;
        m.y = logical.y;
        m.scale = logical.scale;
        m.transform = logical.transform;
        for (const auto& monitor : state->monitors) {
            if (monitor.connector != m.connector) continue;
            for (const auto& mode : monitor.modes) {
                if (!mode.current) continue;
                m.mode = mode.id;
                // The sides before turning: 1920x1080 comes out as 1080x1920 at transform 1 or 3,
                // and unchanged at 2. Without a current mode they stay 0.
                m.width = mode.width;
                m.height = mode.height;
            }
        }
        // Turned a quarter (with or without flipping): the mode's sides swap.
        if (m.transform % 2 == 1) std::swap(m.width, m.height);
        return m;
    }
    return std::nullopt;
}

} // namespace veltrik
