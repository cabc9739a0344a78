#include "platform/wayland/MutterRemoteDesktopSession.hpp"

#include "core/base/HandOver.hpp"
#include "platform/wayland/MutterPrimaryMonitor.hpp"
#include "platform/wayland/SessionBus.hpp"

#include <chrono>

namespace veltrik {

namespace {

constexpr const char* remoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* screenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* remoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* screenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* screenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* displayConfig = "org.gnome.Mutter.DisplayConfig";
// The cursor travels separately, so it is left out of the picture (0 hidden, 1 embedded, 2 as
// metadata). As metadata, mutter 43 sends the paint that ends a change as a cursor-only update
// now and then, and a still screen then keeps a stale picture.
constexpr std::uint32_t cursorHidden = 0;

WaylandSessionError errorFrom(GError* error, const std::string& what) {
    using Kind = WaylandSessionError::Kind;
    Kind kind = Kind::callFailed;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
        kind = Kind::noService;
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED) kind = Kind::closed;
    std::string message = error->message;
    g_error_free(error);
    return WaylandSessionError(kind, what + ": " + message);
}

// Runs `f` on the thread that owns `context` and waits for it, so that what it subscribes is
// dispatched there.
void within(GMainContext* context, const std::function<void()>& f) {
    struct Call {
        const std::function<void()>* f;
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    } call{&f, {}, {}, false};
    // GLib's queue hands the call over with primitives the thread sanitizer cannot see.
    handOverGive(&call);
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            handOverTake(c);
            (*c->f)();
            std::lock_guard lock(c->mutex);
            c->finished = true;
            c->done.notify_all();
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mutex);
    call.done.wait(lock, [&] { return call.finished; });
}

// Ends the loop from within: a quit made before the thread has entered g_main_loop_run would be
// lost (run starts by marking the loop running), and the join would wait for ever.
void quitFromWithin(GMainContext* context, GMainLoop* loop) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop), [](gpointer l) { g_main_loop_unref(static_cast<GMainLoop*>(l)); });
    g_source_attach(idle, context);
    g_source_unref(idle);
}

} // namespace

namespace {

std::mutex watcherLock;
std::function<void(const std::shared_ptr<MutterRemoteDesktopSession>&)> openedWatcher;

} // namespace

void MutterRemoteDesktopSession::watchOpened(std::function<void(const std::shared_ptr<MutterRemoteDesktopSession>&)> watcher) {
    std::lock_guard hold(watcherLock);
    openedWatcher = std::move(watcher);
}

std::shared_ptr<MutterRemoteDesktopSession> MutterRemoteDesktopSession::open(const MutterSessionOptions& options) {
    auto session = std::make_shared<MutterRemoteDesktopSession>(Private{}, options);
    session->start();
    std::function<void(const std::shared_ptr<MutterRemoteDesktopSession>&)> watcher;
    {
        std::lock_guard hold(watcherLock);
        watcher = openedWatcher;
    }
    if (watcher) watcher(session);
    return session;
}

MutterRemoteDesktopSession::MutterRemoteDesktopSession(Private, const MutterSessionOptions& options)
    : options_(options) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, false);
    // The thread holds its own references: it may outlive the session (see the destructor).
    thread_ = std::thread([loop = g_main_loop_ref(loop_), context = g_main_context_ref(context_)] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    });
}

void MutterRemoteDesktopSession::start() {
    using Kind = WaylandSessionError::Kind;
    // A connection of its own: when it goes, mutter ends the sessions it made.
    std::string problem;
    bus_ = connectSessionBus(options_.busAddress, problem);
    if (!bus_) throw WaylandSessionError(Kind::noService, "Cannot reach the session bus: " + problem);
    // Only the compositor's own services, called by their owners' unique names, so that no program
    // that takes a name later is handed the session.
    remoteDesktopOwner_ = mutterOwner(bus_, options_.busAddress, remoteDesktopName, problem, int(options_.callTimeout * 1000));
    if (remoteDesktopOwner_.empty()) throw WaylandSessionError(Kind::noService, problem);
    screenCastOwner_ = mutterOwner(bus_, options_.busAddress, screenCastName, problem, int(options_.callTimeout * 1000));
    if (screenCastOwner_.empty()) throw WaylandSessionError(Kind::noService, problem);

    GVariant* reply = callOn(remoteDesktopOwner_.c_str(), "/org/gnome/Mutter/RemoteDesktop", remoteDesktopName, "CreateSession",
                             nullptr, G_VARIANT_TYPE("(o)"));
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    remoteDesktopPath_ = path;
    g_variant_unref(reply);

    reply = callOn(remoteDesktopOwner_.c_str(), remoteDesktopPath_, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", remoteDesktopSession, "SessionId"), G_VARIANT_TYPE("(v)"));
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const std::string sessionId = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(reply);

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "remote-desktop-session-id", g_variant_new_string(sessionId.c_str()));
    reply = callOn(screenCastOwner_.c_str(), "/org/gnome/Mutter/ScreenCast", screenCastName, "CreateSession",
                   g_variant_new("(a{sv})", &properties), G_VARIANT_TYPE("(o)"));
    g_variant_get(reply, "(&o)", &path);
    screenCastPath_ = path;
    g_variant_unref(reply);

    // An empty connector names the primary monitor; what it is now is compared with later changes.
    recordedMonitor_ = mutterPrimaryMonitor(bus_, options_.busAddress, int(options_.callTimeout * 1000));
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(cursorHidden));
    reply = callOn(screenCastOwner_.c_str(), screenCastPath_, screenCastSession, "RecordMonitor",
                   g_variant_new("(sa{sv})", "", &properties), G_VARIANT_TYPE("(o)"));
    g_variant_get(reply, "(&o)", &path);
    streamPath_ = path;
    g_variant_unref(reply);

    within(context_, [&] {
        // Only mutter's own signals count.
        subscriptions_[0] = g_dbus_connection_signal_subscribe(bus_, screenCastOwner_.c_str(), screenCastStream, "PipeWireStreamAdded",
                                                               streamPath_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               onSignal, this, nullptr);
        subscriptions_[1] = g_dbus_connection_signal_subscribe(bus_, remoteDesktopOwner_.c_str(), remoteDesktopSession, "Closed",
                                                               remoteDesktopPath_.c_str(), nullptr,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
        subscriptions_[2] = g_dbus_connection_signal_subscribe(bus_, screenCastOwner_.c_str(), screenCastSession, "Closed",
                                                               screenCastPath_.c_str(), nullptr,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
        subscriptions_[3] = g_dbus_connection_signal_subscribe(bus_, displayConfig, displayConfig, "MonitorsChanged",
                                                               "/org/gnome/Mutter/DisplayConfig", nullptr,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
        watch_ = g_bus_watch_name_on_connection(bus_, remoteDesktopName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                onVanished, this, nullptr);
    });

    // Starting the remote-desktop session starts the screen cast tied to it.
    try {
        g_variant_unref(callOn(remoteDesktopOwner_.c_str(), remoteDesktopPath_, remoteDesktopSession, "Start", nullptr, nullptr));
    } catch (const WaylandSessionError& e) {
        // mutter makes the stream at Start: a failure there (no PipeWire) means no stream.
        throw WaylandSessionError(e.kind() == Kind::callFailed ? Kind::noStream : e.kind(), e.what());
    }
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(options_.streamTimeout),
                          [&] { return nodeKnown_ || closed_.load(); });
        if (!nodeKnown_)
            throw WaylandSessionError(Kind::noStream, closed_.load() ? "The screen cast closed before its stream came up"
                                                                     : "The screen cast's stream did not come up");
    }

    reply = callOn(screenCastOwner_.c_str(), streamPath_, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", screenCastStream, "Parameters"), G_VARIANT_TYPE("(v)"));
    g_variant_get(reply, "(v)", &boxed);
    g_variant_lookup(boxed, "position", "(ii)", &left_, &top_);
    g_variant_lookup(boxed, "size", "(ii)", &width_, &height_);
    g_variant_unref(boxed);
    g_variant_unref(reply);
}

GVariant* MutterRemoteDesktopSession::callOn(const char* destination, const std::string& path, const char* interface,
                                             const char* method, GVariant* parameters, const GVariantType* replyType) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, destination, path.c_str(), interface, method, parameters,
                                                  replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  int(options_.callTimeout * 1000), nullptr, &error);
    if (!reply) throw errorFrom(error, std::string(method) + " failed");
    return reply;
}

void MutterRemoteDesktopSession::call(const char* method, GVariant* parameters) {
    if (closed_.load() || stopping_.load()) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        throw WaylandSessionError(WaylandSessionError::Kind::closed, "The remote-desktop session is closed");
    }
    g_variant_unref(callOn(remoteDesktopOwner_.c_str(), remoteDesktopPath_, remoteDesktopSession, method, parameters, nullptr));
}

void MutterRemoteDesktopSession::setClosedHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    closedHandler_ = std::move(handler);
}

void MutterRemoteDesktopSession::setChangedHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    changedHandler_ = std::move(handler);
}

void MutterRemoteDesktopSession::changed() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = changedHandler_;
    }
    if (handler) handler();
}

void MutterRemoteDesktopSession::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                          const gchar* signal, GVariant* parameters, gpointer self) {
    auto* s = static_cast<MutterRemoteDesktopSession*>(self);
    if (g_str_equal(signal, "PipeWireStreamAdded") && g_str_equal(interface, screenCastStream)) {
        std::lock_guard lock(s->mutex_);
        g_variant_get(parameters, "(u)", &s->node_);
        s->nodeKnown_ = true;
        s->changed_.notify_all();
        return;
    }
    if (g_str_equal(signal, "MonitorsChanged")) {
        if (s->recordedMonitor_ &&
            mutterPrimaryMonitor(s->bus_, s->options_.busAddress, int(s->options_.callTimeout * 1000)) != s->recordedMonitor_) {
            s->monitorChanged_ = true;
            s->changed();
        }
        return;
    }
    // mutter closes a cast itself when the recorded monitor moved, turned or changed its mode or
    // scale, and has its new state by then; a close that finds the monitor as it was came from
    // elsewhere. Asked at the first close only (both sessions say it).
    if (!s->closed_.load() && !s->stopping_.load() && s->recordedMonitor_ &&
        mutterPrimaryMonitor(s->bus_, s->options_.busAddress, int(s->options_.callTimeout * 1000)) == s->recordedMonitor_)
        s->closedUnchanged_ = true;
    s->markClosed();
}

void MutterRemoteDesktopSession::onVanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<MutterRemoteDesktopSession*>(self)->markClosed();
}

void MutterRemoteDesktopSession::markClosed() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (closed_.exchange(true)) return;
        changed_.notify_all();
        if (!stopping_.load()) handler = std::move(closedHandler_);
    }
    if (handler) handler();
    changed();
}

void MutterRemoteDesktopSession::stop() {
    if (stopping_.exchange(true)) return;
    if (!closed_.load() && bus_ && !remoteDesktopPath_.empty()) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, remoteDesktopOwner_.c_str(), remoteDesktopPath_.c_str(),
                                                      remoteDesktopSession, "Stop", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      int(options_.callTimeout * 1000), nullptr, &error);
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error); // already gone: nothing left to stop
    }
    // Closed from now on, also for those that would take it again (the input's sessions).
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // A closed handler that is running finishes before the loop quits.
    if (std::this_thread::get_id() != thread_.get_id() && thread_.joinable()) {
        quitFromWithin(context_, loop_);
        thread_.join();
    }
}

MutterRemoteDesktopSession::~MutterRemoteDesktopSession() {
    stop();
    if (thread_.joinable()) {
        // Released from its own closed handler: the loop ends when that returns.
        quitFromWithin(context_, loop_);
        thread_.detach();
    }
    if (bus_) {
        for (guint id : subscriptions_)
            if (id) g_dbus_connection_signal_unsubscribe(bus_, id);
        if (watch_) g_bus_unwatch_name(watch_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

} // namespace veltrik
