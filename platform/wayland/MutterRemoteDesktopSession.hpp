#pragma once

#include "platform/wayland/MutterPrimaryMonitor.hpp"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace veltrik {

// A failure of mutter's session services. The text is meant for logs and the user.
class WaylandSessionError : public std::runtime_error {
public:
    enum class Kind {
        noService,   // the bus has no org.gnome.Mutter.ScreenCast / RemoteDesktop
        callFailed,  // a call failed or timed out
        noStream,    // the stream did not come up (no PipeWire, for instance)
        notLinked,   // PipeWire's session manager (WirePlumber) linked no stream to the cast
        closed,      // the session was closed
        stopped,     // the user stopped sharing the screen (GNOME's "stop" in the top bar)
    };
    WaylandSessionError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct MutterSessionOptions {
    std::string busAddress;     // empty: this process's session bus
    double callTimeout = 5;     // seconds for every call
    double streamTimeout = 5;   // seconds from Start until the stream's PipeWire node is known
};

// A remote-desktop session of mutter with a screen-cast session tied to it, recording the primary
// monitor, without the cursor (it travels separately). Input goes through call() on the
// remote-desktop session; absolute pointer motion names streamPath(). mutter asks no consent for
// these. The session's signals run on a thread of its own; everything else may be called from any
// thread.
//
// Use:
//     auto session = MutterRemoteDesktopSession::open({});
//     pw_stream_connect(..., session->pipeWireNode(), ...);
//     session->call("NotifyPointerMotionAbsolute",
//                   g_variant_new("(sdd)", session->streamPath().c_str(), x, y));
class MutterRemoteDesktopSession {
public:
    // Creates both sessions, records the primary monitor, starts, and returns once the stream's
    // PipeWire node is known. Throws WaylandSessionError.
    static std::shared_ptr<MutterRemoteDesktopSession> open(const MutterSessionOptions& options = {});
    // For tests, which act on a session as the desktop's own controls do: told of each session
    // this process opens from now on, once it has started (nullptr: no longer).
    static void watchOpened(std::function<void(const std::shared_ptr<MutterRemoteDesktopSession>&)> watcher);
    ~MutterRemoteDesktopSession();
    MutterRemoteDesktopSession(const MutterRemoteDesktopSession&) = delete;
    MutterRemoteDesktopSession& operator=(const MutterRemoteDesktopSession&) = delete;

    std::uint32_t pipeWireNode() const { return node_; }
    const std::string& streamPath() const { return streamPath_; }
    const std::string& sessionPath() const { return remoteDesktopPath_; }
    // The recorded monitor's place and size in the desktop, as the stream announced them.
    int left() const { return left_; }
    int top() const { return top_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Calls a method of org.gnome.Mutter.RemoteDesktop.Session with `parameters` (a floating
    // reference is consumed; nullptr for none), with the call timeout. Throws WaylandSessionError
    // (closed once the session has been closed).
    void call(const char* method, GVariant* parameters);
    // mutter closed the session or went away.
    bool closed() const { return closed_.load(); }
    // mutter closed it with the recorded monitor as it was: not for a change of the layout, nor
    // because mutter went, so the user stopped it (or PipeWire went, which its reader can tell).
    bool closedWithMonitorUnchanged() const { return closedUnchanged_.load(); }
    // The primary monitor is no longer the one recorded, or has a new mode, scale or place: the
    // stream still shows the old one, so a new session is needed for the new one.
    bool monitorChanged() const { return monitorChanged_.load(); }
    // Called once, on the session's thread, when it closes by itself (not after stop()).
    void setClosedHandler(std::function<void()> handler);
    // Called, on the session's thread, whenever closed() or monitorChanged() may have turned true.
    void setChangedHandler(std::function<void()> handler);
    // Stops the session; it is closed() from then on and later calls throw closed. Waits for a
    // closed handler that is running.
    void stop();

private:
    struct Private {};

public:
    MutterRemoteDesktopSession(Private, const MutterSessionOptions& options);

private:
    void start();
    GVariant* callOn(const char* destination, const std::string& path, const char* interface, const char* method,
                     GVariant* parameters, const GVariantType* replyType);
    void markClosed();
    void changed();
    static void onSignal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                         const gchar* signal, GVariant* parameters, gpointer self);
    static void onVanished(GDBusConnection*, const gchar* name, gpointer self);

    MutterSessionOptions options_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    GDBusConnection* bus_ = nullptr;
    std::string remoteDesktopOwner_; // the unique names of the compositor's services
    std::string screenCastOwner_;
    std::string remoteDesktopPath_;
    std::string screenCastPath_;
    std::string streamPath_;
    std::uint32_t node_ = 0;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    guint subscriptions_[4] = {0, 0, 0, 0};
    std::optional<MutterMonitor> recordedMonitor_;
    guint watch_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool nodeKnown_ = false;
    std::atomic<bool> closed_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> monitorChanged_{false};
    std::atomic<bool> closedUnchanged_{false};
    std::function<void()> closedHandler_;
    std::function<void()> changedHandler_;
};

} // namespace veltrik
