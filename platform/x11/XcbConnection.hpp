#pragma once

#include "platform/x11/X11Error.hpp"

#include <xcb/xcb.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veltrik {

// Whether a window manager runs on the screen of `root`: the root names an EWMH check window that
// exists and names itself (a window manager that ended leaves the root's name behind). `wait`, when
// given, runs after each batch of requests and before their replies are read.
bool windowManagerRuns(xcb_connection_t* connection, xcb_window_t root, const std::function<void()>& wait = {});

// One XCB connection to an X display and its screen. XCB connections are thread-safe, but each
// service keeps its own and uses it from the one thread that owns it, so that event streams and
// round trips of different services never interleave.
class XcbConnection {
public:
    // Opens `display`, or $DISPLAY when none is given. Throws X11Error: noDisplay when no display
    // is named, connectionFailed when it cannot be opened. From the first open on, a write to a
    // server that has gone breaks that connection (any in the process, the toolkit's too) rather
    // than ending the process with SIGPIPE, unless the process chose what SIGPIPE does itself.
    static std::unique_ptr<XcbConnection> open(const std::optional<std::string>& display = std::nullopt);
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    const std::string& displayName() const { return name_; }
    // Readable when the server has sent something.
    int fileDescriptor() const;

    // Throws X11Error connectionLost once the connection has broken or the server has not answered
    // a sync in time.
    void checkAlive() const;
    bool broken() const;
    // Waits for the server to answer a round trip, at most `replyTimeout` seconds: afterwards the
    // replies and errors of every earlier request are in, so reading them no longer blocks. A
    // server that does not answer in time (stopped, or held by another client's grab) counts as
    // lost: X11Error connectionLost, now and from every later call.
    void sync() const;
    static inline std::atomic<double> replyTimeout{10};
    // The first event code of an extension; throws missingExtension when the server lacks it.
    std::uint8_t requireExtension(xcb_extension_t* extension, const char* name) const;
    // Throws requestFailed (or connectionLost) for a failed checked request; frees the error. Waits
    // as sync() does.
    void check(xcb_void_cookie_t cookie, const char* what) const;
    // Whether a window manager runs (the free function's test); waits as sync() does.
    bool windowManagerRuns() const;

private:
    XcbConnection(xcb_connection_t* connection, xcb_screen_t* screen, std::string name)
        : connection_(connection), screen_(screen), name_(std::move(name)) {}
    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    std::string name_;
    mutable bool unanswered_ = false;
};

} // namespace veltrik
