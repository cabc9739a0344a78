/*
 * Lists, identifies and switches display modes in a GNOME session through Mutter's DisplayConfig
 * service on D-Bus. Each query reads the display state afresh and computes numeric ids for
 * displays and for pairs of mode and scale; an id handed back later is resolved by hashing the
 * candidates again. Switching sends the whole current layout back with one display's mode and its
 * logical monitor's scale replaced. Change notices run apart from the queries, on a connection,
 * main context and thread of their own. mutex_ keeps the queries and the switch from using their
 * shared connection at the same time.
 */
#include "platform/wayland/MutterDisplayModes.hpp"

#include "platform/wayland/MutterDisplayState.hpp"
#include "platform/wayland/SessionBus.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

namespace veltrik {

namespace {

constexpr const char* serviceName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* objectPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* interfaceName = "org.gnome.Mutter.DisplayConfig";
constexpr int callTimeoutMs = 3000;
constexpr guint32 temporaryMethod = 1;
constexpr int retryMs = 2000;

// unique_ptr calls this only for a pointer that is not null, so a failed call can be held as an
// empty Variant.
struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

using State = MutterDisplayState;
using Monitor = MutterDisplayState::Monitor;
using MonitorMode = MutterDisplayState::Mode;
using LogicalMonitor = MutterDisplayState::LogicalMonitor;

// Stable across runs and builds, unlike std::hash.
std::uint32_t fnv1a(std::string_view bytes) {
    // 32-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^32 as
    // unsigned arithmetic does. Bytes are read as unsigned char, so values above 127 are not
    // sign-extended. Empty input returns the starting value.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// The line feeds keep the fields apart: without them "DP-1" with vendor "1A" would hash like
// "DP-11" with vendor "A". Since the connector is included, a monitor moved to another port gets
// another number.
std::uint32_t displayNumber(const Monitor& m) {
    return fnv1a(m.connector + '\n' + m.vendor + '\n' + m.product + '\n' + m.serial);
}

std::int32_t modeNumber(const std::string& mode, double scale) {
    char buffer[32];
    // to_chars writes the shortest text that reads back as the same double, whatever the locale,
    // so 1.25 is hashed as "1.25" after the mode's id and "@". No double needs all 32 characters
    // in this form.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, scale).ptr;
    // Positive, so that no identifier reads like the "-1" the log writes for none.
    return std::int32_t(fnv1a(mode + "@" + std::string(buffer, end)) & 0x7fffffffu);
}

// The result points into s, as with the two lookups below, so it must not be used after that state
// is gone.
const Monitor* monitorOf(const State& s, std::uint32_t display) {
    for (const auto& m : s.monitors)
        if (displayNumber(m) == display) return &m;
    return nullptr;
}

// Null for a monitor that is connected but belongs to no logical monitor and so shows no part of
// the desktop.
const LogicalMonitor* logicalOf(const State& s, const Monitor& m) {
    for (const auto& l : s.logical)
        if (std::find(l.connectors.begin(), l.connectors.end(), m.connector) != l.connectors.end()) return &l;
    return nullptr;
}

const MonitorMode* currentOf(const Monitor& m) {
    for (const auto& mode : m.modes)
        if (mode.current) return &mode;
    return nullptr;
}

// The panel's own pixels: the preferred mode, else the largest.
const MonitorMode* nativeOf(const Monitor& m) {
    // Stays null only for a monitor without modes. The areas are multiplied in 64 bits to avoid
    // overflow, and of two equal areas the earlier mode is kept.
    const MonitorMode* native = nullptr;
    for (const auto& mode : m.modes) {
        if (mode.preferred) return &mode;
        if (!native || std::int64_t(mode.width) * mode.height > std::int64_t(native->width) * native->height)
            native = &mode;
    }
    return native;
}

// Width and height are pixels divided by the scale and rounded: 2560 by 1440 at 1.5 becomes 1707
// by 960. A scale of zero or less is divided as 1, while the id still hashes the scale as given.
BigUIMode bigUIMode(const MonitorMode& mode, double scale, const MonitorMode& native) {
    const double s = scale > 0 ? scale : 1;
    return BigUIMode{modeNumber(mode.id, scale), std::lround(mode.width / s), std::lround(mode.height / s),
                     native.width, native.height, true, mode.refresh};
}

} // namespace

namespace {

// A connection of its own is let go of closed, so that the bus sees it leave at once.
void release(GDBusConnection* c) {
    if (!g_dbus_connection_is_closed(c)) g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
}

} // namespace

struct MutterDisplayModes::Bus {
    GDBusConnection* connection = nullptr;
    ~Bus() {
        if (connection) release(connection);
    }

    static GDBusConnection* open(const std::optional<std::string>& address) {
        std::string problem;
        return connectSessionBus(address.value_or(""), problem);
    }

    // Reuses the connection until it is found closed, then releases it and opens another, so a
    // later call can recover after the bus has gone. A failed attempt leaves null, and the next
    // call tries again. The connection stays owned by Bus.
    GDBusConnection* get(const std::optional<std::string>& address) {
        if (connection && !g_dbus_connection_is_closed(connection)) return connection;
        if (connection) release(connection);
        connection = open(address);
        return connection;
    }

    // Consumes a floating parameters value on every path: the D-Bus call sinks it, and the early
    // returns sink and release it, so callers must not free it. A null result stands for no
    // connection, no owner, an error, a timeout or a reply of another type than replyType.
    Variant call(const std::optional<std::string>& address, const char* method, GVariant* parameters,
                 const char* replyType) {
        auto* c = get(address);
        if (!c) {
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return nullptr;
        }
        std::string problem;
        const auto owner = mutterOwner(c, address.value_or(""), serviceName, problem, callTimeoutMs);
        if (owner.empty()) {
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return nullptr;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(c, owner.c_str(), objectPath, interfaceName, method, parameters,
                                                      G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      callTimeoutMs, nullptr, &error);
        // On failure reply is null and the details are dropped. Without an error g_clear_error
        // does nothing.
        g_clear_error(&error);
        return Variant(reply);
    }
};

// listen subscribes on the caller's thread, run then dispatches on the watching thread, and stop
// may come from either. onChange is called from the loop, so it runs on the watching thread. That
// thread holds a shared owner of this object, which therefore lives until run has returned.
struct MutterDisplayModes::Watch {
    std::optional<std::string> address;
    std::function<void()> onChange;
    // Declared before loop, whose initializer uses it.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = nullptr;
    guint subscription = 0;

    Watch(std::optional<std::string> a, std::function<void()> f) : address(std::move(a)), onChange(std::move(f)) {}
    ~Watch() {
        drop();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    static void changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer self) {
        static_cast<Watch*>(self)->onChange();
    }
    static void closed(GDBusConnection*, gboolean, GError*, gpointer self) {
        auto* w = static_cast<Watch*>(self);
        // GObject holds a reference while it emits the signal, so releasing ours in the handler
        // does not free the connection in the middle of it.
        w->drop();
        w->retryLater();
    }

    void drop() {
        if (!connection) return;
        // Disconnected before release closes the connection, or the close made here would reach
        // closed and start a retry.
        g_signal_handlers_disconnect_by_data(connection, this);
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        release(connection);
        connection = nullptr;
    }

    // With `context` as the thread's default, where the signals and the close are delivered.
    bool subscribe() {
        connection = Bus::open(address);
        if (!connection) return false;
        // Subscribed under the well-known name, whose owner GDBus follows, so notices continue
        // after the service restarts on the same bus.
        subscription = g_dbus_connection_signal_subscribe(connection, serviceName, interfaceName, "MonitorsChanged",
                                                          objectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &Watch::changed, this, nullptr);
        g_signal_connect(connection, "closed", G_CALLBACK(&Watch::closed), this);
        return true;
    }

    // A bus that is not there (yet, or any more) is tried again now and then.
    void retryLater() {
        GSource* retry = g_timeout_source_new(retryMs);
        // Repeats every retryMs until subscribe succeeds, then removes itself; closed starts a new
        // one if that connection is lost as well.
        g_source_set_callback(
            retry, [](gpointer self) { return static_cast<Watch*>(self)->subscribe() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; },
            this, nullptr);
        g_source_attach(retry, context);
        // The context took its own reference on attaching, so the one from creation is given up.
        g_source_unref(retry);
    }

    // Subscribed before this returns, so that no change made afterwards goes unnoticed.
    void listen() {
        g_main_context_push_thread_default(context);
        if (!subscribe()) retryLater();
        // Has to be popped here: pushing acquires the context for this thread, and the watching
        // thread must acquire it in run.
        g_main_context_pop_thread_default(context);
    }

    void run() {
        // Retries call subscribe from inside the loop, and GDBus delivers signals to the context
        // that is the thread's default at that moment.
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    }

    // An idle source, so that a stop asked for before the loop runs is not lost.
    void stop() {
        // g_main_loop_run marks the loop as running when it starts and would undo an earlier quit,
        // whereas the source waits in the context until the loop dispatches it.
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer l) {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return gboolean(G_SOURCE_REMOVE);
            },
            loop, nullptr);
        g_source_attach(idle, context);
        g_source_unref(idle);
    }
};

MutterDisplayModes::MutterDisplayModes(std::optional<std::string> busAddress)
    : address_(std::move(busAddress)), bus_(std::make_unique<Bus>()) {}

MutterDisplayModes::~MutterDisplayModes() { stopWatching(); }

// Without a running thread this does nothing, so repeated calls are harmless. A thread cannot join
// itself, hence the detach when the call comes from within onChange.
void MutterDisplayModes::stopWatching() {
    if (!watcher_.joinable()) return;
    watch_->stop();
    // Let go from the watching thread itself (its callback dropped the last owner): it ends on its own.
    if (watcher_.get_id() == std::this_thread::get_id())
        watcher_.detach();
    else
        watcher_.join();
    // Drops only this object's share: a detached thread still holds its own and keeps the Watch
    // alive until run returns.
    watch_.reset();
}

namespace {

// The caller must hold mutex_, because get may replace the connection.
std::optional<State> currentState(MutterDisplayModes::Bus& bus, const std::optional<std::string>& address) {
    auto* connection = bus.get(address);
    if (!connection) return std::nullopt;
    return readMutterDisplayState(connection, address.value_or(""), callTimeoutMs);
}

} // namespace

bool MutterDisplayModes::available() {
    std::lock_guard hold(mutex_);
    return currentState(*bus_, address_).has_value();
}

std::optional<std::uint32_t> MutterDisplayModes::mainDisplay() {
    std::lock_guard hold(mutex_);
    const auto s = currentState(*bus_, address_);
    if (!s) return std::nullopt;
    for (const auto& l : s->logical) {
        if (!l.primary || l.connectors.empty()) continue;
        // A logical monitor can hold several connectors showing the same picture; the first one
        // stands for the group.
        for (const auto& m : s->monitors)
            if (m.connector == l.connectors.front()) return displayNumber(m);
    }
    return std::nullopt;
}

std::optional<BigUIMode> MutterDisplayModes::currentMode(std::uint32_t display) {
    std::lock_guard hold(mutex_);
    const auto s = currentState(*bus_, address_);
    if (!s) return std::nullopt;
    const auto* m = monitorOf(*s, display);
    if (!m) return std::nullopt;
    const auto* l = logicalOf(*s, *m);
    const auto* current = currentOf(*m);
    // A display that is switched off has no logical monitor, hence no scale to compute with, and
    // gives no mode.
    if (!l || !current) return std::nullopt;
    // nativeOf cannot return null here, since a current mode was found and the monitor therefore
    // has at least one.
    return bigUIMode(*current, l->scale, *nativeOf(*m));
}

std::vector<BigUIMode> MutterDisplayModes::allModes(std::uint32_t display) {
    std::lock_guard hold(mutex_);
    std::vector<BigUIMode> out;
    const auto s = currentState(*bus_, address_);
    const auto* m = s ? monitorOf(*s, display) : nullptr;
    if (!m) return out;
    const auto* native = nativeOf(*m);
    // Gives one entry per pair of mode and scale, so two modes with three scales each make six.
    // native is null only when there are no modes, and then the loop never dereferences it.
    for (const auto& mode : m->modes)
        for (double scale : mode.scales) out.push_back(bigUIMode(mode, scale, *native));
    return out;
}

// The size is in scaled units: 3840 by 2160 at scale 2 gives 1920 by 1080. currentMode takes
// mutex_ itself, so it is not taken here.
std::optional<Size> MutterDisplayModes::bounds(std::uint32_t display) {
    const auto mode = currentMode(display);
    if (!mode) return std::nullopt;
    return Size{double(mode->width), double(mode->height)};
}

// Only the id of the given mode counts; its size and refresh rate are not looked at. False means
// that the display is absent or off, the id matches none of its modes, a mode in the layout could
// not be found, or the call failed.
bool MutterDisplayModes::setMode(const BigUIMode& mode, std::uint32_t display) {
    std::lock_guard hold(mutex_);
    const auto s = currentState(*bus_, address_);
    const auto* m = s ? monitorOf(*s, display) : nullptr;
    if (!m || !logicalOf(*s, *m)) return false;
    const MonitorMode* target = nullptr;
    double targetScale = 1;
    for (const auto& candidate : m->modes)
        for (double scale : candidate.scales)
            if (modeNumber(candidate.id, scale) == mode.id) {
                target = &candidate;
                targetScale = scale;
            }
    if (!target) return false;

    // The layout as it is, but for the display's logical monitor.
    std::vector<std::vector<std::pair<std::string, std::string>>> shown;
    // shown runs parallel to s->logical, entry by entry. It is completed before any
    // GVariantBuilder is started, so the early return below has nothing to clear up.
    for (const auto& l : s->logical) {
        auto& members = shown.emplace_back();
        for (const auto& connector : l.connectors) {
            const MonitorMode* mode = connector == m->connector ? target : nullptr;
            for (const auto& other : s->monitors)
                if (!mode && other.connector == connector) mode = currentOf(other);
            // Every connector in the request needs a mode, so nothing is sent if another one has
            // no current mode.
            if (!mode) return false;
            members.emplace_back(connector, mode->id);
        }
    }
    GVariantBuilder logical;
    g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    for (std::size_t i = 0; i < s->logical.size(); ++i) {
        const auto& l = s->logical[i];
        // The scale belongs to the logical monitor, so connectors that mirror the display get the
        // new scale too, while they keep their own modes.
        const bool ours = std::find(l.connectors.begin(), l.connectors.end(), m->connector) != l.connectors.end();
        GVariantBuilder members;
        g_variant_builder_init(&members, G_VARIANT_TYPE("a(ssa{sv})"));
        for (const auto& [connector, id] : shown[i])
            g_variant_builder_add(&members, "(ss@a{sv})", connector.c_str(), id.c_str(),
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        // The "@" in the format takes a finished value, and g_variant_builder_end both closes the
        // inner builder and hands that value over.
        g_variant_builder_add(&logical, "(iidub@a(ssa{sv}))", l.x, l.y, ours ? targetScale : l.scale, l.transform,
                              gboolean(l.primary), g_variant_builder_end(&members));
    }
    // The serial ties the request to the state read above: if the layout has changed since, Mutter
    // refuses it and the result is false.
    auto reply = bus_->call(address_, "ApplyMonitorsConfig",
                            g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", s->serial, temporaryMethod,
                                          g_variant_builder_end(&logical),
                                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                            "()");
    return reply != nullptr;
}

void MutterDisplayModes::watch(std::function<void()> onChange) {
    // The earlier thread must be gone first, since assigning to a std::thread that is still
    // joinable ends the process.
    stopWatching();
    watch_ = std::make_shared<Watch>(address_, std::move(onChange));
    // Called before the thread exists: once subscribed, signals queue in the context until run
    // starts to dispatch them.
    watch_->listen();
    watcher_ = std::thread([watch = watch_] { watch->run(); });
}

} // namespace veltrik
