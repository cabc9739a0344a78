/*
 * Opens one X connection per object and turns each wait on the server into a wait with a deadline.
 * Opening settles the display name, arranges for SIGPIPE, connects, and steps to the requested
 * screen. After that sync() is the centre: the extension lookup, the checked requests and the
 * window manager test each send their request, pass through sync(), and read a reply that is then
 * already in. A timeout sets a flag that stays set, so later calls fail at once instead of waiting
 * again.
 */
#include "platform/x11/XcbConnection.hpp"

#include "platform/x11/XAuthorityLock.hpp"

#include <xcb/xcbext.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace veltrik {

namespace {

void onBrokenPipe(int) {}

// XCB writes to its socket without MSG_NOSIGNAL, so a server that ends between a client's look at
// the socket and its next write would end the whole process with SIGPIPE. Caught by a handler that
// does nothing, the write fails and the connection breaks instead; unlike an ignored signal, a
// caught one is back to the default in the programs the process starts.
void keepBrokenPipesFromEndingTheProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
        struct sigaction quiet {};
        quiet.sa_handler = onBrokenPipe;
        quiet.sa_flags = SA_RESTART;
        sigemptyset(&quiet.sa_mask);
        ::sigaction(SIGPIPE, &quiet, nullptr);
    });
}

} // namespace

std::unique_ptr<XcbConnection> XcbConnection::open(const std::optional<std::string>& display) {
    std::string name;
    // A display passed in wins even when it is empty: $DISPLAY is then not consulted and the call
    // throws noDisplay.
    if (display) {
        name = *display;
    } else if (const char* env = std::getenv("DISPLAY")) {
        name = env;
    }
    if (name.empty()) throw X11Error(X11Error::Kind::noDisplay, "No display");
    keepBrokenPipesFromEndingTheProcess();
    int screenNumber = 0;
    xcb_connection_t* connection;
    {
        // xcb_connect reads the X authority data while it connects, so the lock spans that call
        // alone.
        std::lock_guard hold(xAuthorityLock());
        connection = xcb_connect(name.c_str(), &screenNumber);
    }
    // xcb_connect returns an object even on failure, and it must still be released with
    // xcb_disconnect.
    if (int error = xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        throw X11Error(X11Error::Kind::connectionFailed,
                       "Cannot open X display \"" + name + "\" (error " + std::to_string(error) + ")");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // For ":0.1" screenNumber is 1, so the loop steps once; on a server with one screen, rem is
    // then 0 and the open fails.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection);
        throw X11Error(X11Error::Kind::connectionFailed, "X display \"" + name + "\" has no such screen");
    }
    // The screen pointer refers to setup data owned by the connection, so it is valid only until
    // the disconnect.
    return std::unique_ptr<XcbConnection>(new XcbConnection(connection, it.data, name));
}

XcbConnection::~XcbConnection() { xcb_disconnect(connection_); }

int XcbConnection::fileDescriptor() const { return xcb_get_file_descriptor(connection_); }

bool XcbConnection::broken() const { return unanswered_ || xcb_connection_has_error(connection_) != 0; }

void XcbConnection::checkAlive() const {
    if (unanswered_)
        throw X11Error(X11Error::Kind::connectionLost, "X display \"" + name_ + "\" stopped answering");
    if (broken()) throw X11Error(X11Error::Kind::connectionLost, "Lost the connection to X display \"" + name_ + "\"");
}

void XcbConnection::sync() const {
    checkAlive();
    // The server handles a connection's requests in order, so the answer to this small request
    // shows that the earlier ones have been processed.
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(connection_);
    xcb_flush(connection_);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(replyTimeout.load());
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        // Also returns nonzero with no reply when the connection has failed, hence the
        // checkAlive() before returning.
        if (xcb_poll_for_reply(connection_, cookie.sequence, &reply, &error)) {
            std::free(reply);
            std::free(error);
            checkAlive();
            return;
        }
        checkAlive();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // Set before checkAlive(), which then throws, so the loop ends here.
            unanswered_ = true;
            checkAlive();
        }
        // What arrives may be an event rather than the reply, and XCB may have read the reply
        // already: look again at least every 100 ms.
        pollfd p{fileDescriptor(), POLLIN, 0};
        ::poll(&p, 1, int(std::min<long long>(left, 100)));
    }
}

std::uint8_t XcbConnection::requireExtension(xcb_extension_t* extension, const char* name) const {
    xcb_prefetch_extension_data(connection_, extension);
    sync();
    // The reply belongs to XCB's extension cache and must not be freed.
    const xcb_query_extension_reply_t* reply = xcb_get_extension_data(connection_, extension);
    checkAlive();
    if (!reply || !reply->present)
        throw X11Error(X11Error::Kind::missingExtension,
                       std::string("X display \"") + name_ + "\" lacks the " + name + " extension");
    return reply->first_event;
}

void XcbConnection::check(xcb_void_cookie_t cookie, const char* what) const {
    sync();
    // After sync() the outcome is known, so this does not block.
    xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
    if (!error) return;
    const int code = error->error_code;
    std::free(error);
    checkAlive();
    throw X11Error(X11Error::Kind::requestFailed,
                   std::string("X request ") + what + " failed (error " + std::to_string(code) + ")");
}

bool windowManagerRuns(xcb_connection_t* connection, xcb_window_t root, const std::function<void()>& wait) {
    static constexpr char name[] = "_NET_SUPPORTING_WM_CHECK";
    const auto atomCookie = xcb_intern_atom(connection, 0, std::uint16_t(sizeof name - 1), name);
    // No reply is held whenever wait runs, so it may throw without leaking one.
    if (wait) wait();
    auto* atom = xcb_intern_atom_reply(connection, atomCookie, nullptr);
    const xcb_atom_t check = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(atom);
    if (check == XCB_ATOM_NONE) return false;
    const auto named = [&](xcb_window_t window) {
        const auto cookie = xcb_get_property(connection, 0, window, check, XCB_ATOM_WINDOW, 0, 1);
        if (wait) wait();
        auto* reply = xcb_get_property_reply(connection, cookie, nullptr);
        xcb_window_t found = XCB_WINDOW_NONE;
        // A missing property has format 0 and a vanished window gives no reply; both leave found
        // at XCB_WINDOW_NONE.
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
            found = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return found;
    };
    const xcb_window_t window = named(root);
    // If the root names window 0x400001, that window must hold 0x400001 too.
    return window != XCB_WINDOW_NONE && named(window) == window;
}

bool XcbConnection::windowManagerRuns() const {
    return veltrik::windowManagerRuns(connection_, root(), [this] { sync(); });
}

} // namespace veltrik
