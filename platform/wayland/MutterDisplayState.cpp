/*
 * Turns mutter's GetCurrentState reply into plain structs. readMutterDisplayState finds the
 * service's owner through mutterOwner, calls that owner and hands the reply to parse, which walks
 * the nested tuples by child index. Nothing is kept between calls, so each result is a fresh
 * snapshot.
 */
#include "platform/wayland/MutterDisplayState.hpp"

#include "platform/wayland/SessionBus.hpp"

#include <memory>

namespace veltrik {

namespace {

// g_variant_get_child_value returns a new reference, which has to be dropped exactly once; Variant
// does that at the end of the scope.
struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

Variant child(GVariant* v, gsize index) { return Variant(g_variant_get_child_value(v, index)); }

// The characters belong to the child, so they are copied into the std::string before the temporary
// child is released.
std::string text(GVariant* v, gsize index) { return g_variant_get_string(child(v, index).get(), nullptr); }

// A key that is missing, or that holds something other than a boolean, counts as false.
bool flag(GVariant* dict, const char* key) {
    gboolean value = FALSE;
    return g_variant_lookup(dict, key, "b", &value) && value;
}

// The reply of GetCurrentState: (u a((ssss)a(siiddada{sv})a{sv}) a(iiduba(ssss)a{sv}) a{sv}).
MutterDisplayState parse(GVariant* reply) {
    // The indexes and getters below rely on the reply having the signature above, which the caller
    // has GLib check.
    MutterDisplayState s;
    s.serial = g_variant_get_uint32(child(reply, 0).get());
    const auto monitors = child(reply, 1);
    for (gsize i = 0, n = g_variant_n_children(monitors.get()); i < n; ++i) {
        const auto monitor = child(monitors.get(), i);
        const auto spec = child(monitor.get(), 0);
        MutterDisplayState::Monitor m{text(spec.get(), 0), text(spec.get(), 1), text(spec.get(), 2), text(spec.get(), 3), {}};
        const auto modes = child(monitor.get(), 1);
        for (gsize j = 0, k = g_variant_n_children(modes.get()); j < k; ++j) {
            const auto mode = child(modes.get(), j);
            MutterDisplayState::Mode mm;
            mm.id = text(mode.get(), 0);
            mm.width = g_variant_get_int32(child(mode.get(), 1).get());
            mm.height = g_variant_get_int32(child(mode.get(), 2).get());
            mm.refresh = g_variant_get_double(child(mode.get(), 3).get());
            const auto scales = child(mode.get(), 5);
            gsize count = 0;
            // The array lies inside `scales`, so it is copied out while that is held; an empty one
            // gives a count of 0 and leaves the list empty.
            const auto* values = static_cast<const double*>(
                g_variant_get_fixed_array(scales.get(), &count, sizeof(double)));
            mm.scales.assign(values, values + count);
            const auto properties = child(mode.get(), 6);
            mm.current = flag(properties.get(), "is-current");
            mm.preferred = flag(properties.get(), "is-preferred");
            m.modes.push_back(std::move(mm));
        }
        s.monitors.push_back(std::move(m));
    }
    const auto logical = child(reply, 2);
    for (gsize i = 0, n = g_variant_n_children(logical.get()); i < n; ++i) {
        const auto l = child(logical.get(), i);
        MutterDisplayState::LogicalMonitor lm;
        lm.x = g_variant_get_int32(child(l.get(), 0).get());
        lm.y = g_variant_get_int32(child(l.get(), 1).get());
        lm.scale = g_variant_get_double(child(l.get(), 2).get());
        lm.transform = g_variant_get_uint32(child(l.get(), 3).get());
        lm.primary = g_variant_get_boolean(child(l.get(), 4).get());
        const auto members = child(l.get(), 5);
        // Of each (ssss) only the connector is kept; it is the key that leads back to
        // Monitor::connector.
        for (gsize j = 0, k = g_variant_n_children(members.get()); j < k; ++j)
            lm.connectors.push_back(text(child(members.get(), j).get(), 0));
        s.logical.push_back(std::move(lm));
    }
    return s;
}

} // namespace

std::optional<MutterDisplayState> readMutterDisplayState(GDBusConnection* bus, const std::string& busAddress,
                                                         int timeoutMs) {
    std::string problem;
    const auto owner = mutterOwner(bus, busAddress, "org.gnome.Mutter.DisplayConfig", problem, timeoutMs);
    if (owner.empty()) return std::nullopt;
    GError* error = nullptr;
    // Naming the reply type makes GLib fail the call when the shape differs, so parse never sees
    // another one. The time limit is passed to the owner lookup and to this call separately, so
    // both together can take longer than timeoutMs.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, owner.c_str(), "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
        "GetCurrentState", nullptr, G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return std::nullopt;
    }
    auto state = parse(reply);
    g_variant_unref(reply);
    return state;
}

} // namespace veltrik
