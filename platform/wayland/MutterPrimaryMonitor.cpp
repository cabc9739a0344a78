#include "platform/wayland/MutterPrimaryMonitor.hpp"

#include "platform/wayland/SessionBus.hpp"

namespace veltrik {

namespace {

// The current mode of the monitor on `connector`, in `monitors` (a((ssss)a(siiddada{sv})a{sv})).
void currentMode(GVariant* monitors, const std::string& connector, MutterMonitor& into) {
    for (gsize m = 0; m < g_variant_n_children(monitors); ++m) {
        GVariant* monitor = g_variant_get_child_value(monitors, m);
        const gchar* name = nullptr;
        GVariantIter* modes = nullptr;
        g_variant_get(monitor, "((&ssss)a(siiddada{sv})@a{sv})", &name, nullptr, nullptr, nullptr, &modes, nullptr);
        if (connector == name) {
            const gchar* id = nullptr;
            gint32 w = 0, h = 0;
            GVariant* props = nullptr;
            while (g_variant_iter_next(modes, "(&siiddad@a{sv})", &id, &w, &h, nullptr, nullptr, nullptr, &props)) {
                gboolean current = false;
                g_variant_lookup(props, "is-current", "b", &current);
                g_variant_unref(props);
                if (!current) continue;
                into.mode = id;
                into.width = w;
                into.height = h;
            }
        }
        g_variant_iter_free(modes);
        g_variant_unref(monitor);
    }
}

} // namespace

std::optional<MutterMonitor> mutterPrimaryMonitor(GDBusConnection* bus, int timeoutMs) {
    GError* error = nullptr;
    GDBusConnection* own = nullptr;
    if (!bus) {
        std::string problem;
        if (!(own = connectSessionBus("", problem))) return std::nullopt;
        bus = own;
    }
    GVariant* state = g_dbus_connection_call_sync(
        bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
        "GetCurrentState", nullptr, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
    if (own) {
        g_dbus_connection_close_sync(own, nullptr, nullptr);
        g_object_unref(own);
    }
    if (!state) {
        g_error_free(error);
        return std::nullopt;
    }
    GVariant* monitors = g_variant_get_child_value(state, 1);
    GVariant* logical = g_variant_get_child_value(state, 2);
    std::optional<MutterMonitor> found;
    for (gsize i = 0; i < g_variant_n_children(logical) && !found; ++i) {
        MutterMonitor m;
        gboolean primary = false;
        GVariantIter* connectors = nullptr;
        g_variant_get_child(logical, i, "(iiduba(ssss)@a{sv})", &m.x, &m.y, &m.scale, &m.transform, &primary,
                            &connectors, nullptr);
        const gchar* connector = nullptr;
        if (g_variant_iter_next(connectors, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr)) m.connector = connector;
        g_variant_iter_free(connectors);
        if (!primary || m.connector.empty()) continue;
        currentMode(monitors, m.connector, m);
        // Turned a quarter (with or without flipping): the mode's sides swap.
        if (m.transform % 2 == 1) std::swap(m.width, m.height);
        found = m;
    }
    g_variant_unref(logical);
    g_variant_unref(monitors);
    g_variant_unref(state);
    return found;
}

} // namespace veltrik
