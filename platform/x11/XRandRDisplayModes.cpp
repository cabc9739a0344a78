/*
 * Reads and switches monitor modes through RandR, and calls back when the screen layout changes.
 * Each query takes the mutex, gets or reopens the shared connection, takes a fresh snapshot of the
 * screen's resources and looks up the output, its CRTC and its modes in that snapshot. A request
 * that fails gives a null reply, which ends as nullopt, an empty list or false. Watching runs on
 * its own thread with its own connection; it shares with the owner only a Watch object, whose
 * eventfd tells the thread to stop.
 */
#include "platform/x11/XRandRDisplayModes.hpp"

#include "platform/x11/XcbConnection.hpp"

#include <xcb/randr.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace veltrik {

namespace {

template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
// XCB hands over replies as malloc'd memory that the caller frees. A null reply may be wrapped
// too, so callers test the wrapper.
template <class T> Reply<T> reply(T* r) { return Reply<T>(r, &std::free); }

using Resources = Reply<xcb_randr_get_screen_resources_current_reply_t>;
using OutputInfo = Reply<xcb_randr_get_output_info_reply_t>;
using CrtcInfo = Reply<xcb_randr_get_crtc_info_reply_t>;

// The "current" request returns the configuration the server already holds, without the slow
// probing of the monitors that the plain request may cause.
Resources resources(xcb_connection_t* c, xcb_window_t root) {
    return reply(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
}

OutputInfo outputInfo(xcb_connection_t* c, xcb_randr_output_t output, xcb_timestamp_t timestamp) {
    return reply(xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, timestamp), nullptr));
}

CrtcInfo crtcInfo(xcb_connection_t* c, xcb_randr_crtc_t crtc, xcb_timestamp_t timestamp) {
    return reply(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, timestamp), nullptr));
}

// The result points into `r` and is valid only while that reply lives.
const xcb_randr_mode_info_t* findMode(const xcb_randr_get_screen_resources_current_reply_t* r, xcb_randr_mode_t id) {
    const auto* modes = xcb_randr_get_screen_resources_current_modes(r);
    const int count = xcb_randr_get_screen_resources_current_modes_length(r);
    for (int i = 0; i < count; ++i)
        if (modes[i].id == id) return &modes[i];
    return nullptr;
}

bool isOutputOf(const xcb_randr_get_screen_resources_current_reply_t* r, std::uint32_t output) {
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(r);
    const int count = xcb_randr_get_screen_resources_current_outputs_length(r);
    return std::find(outputs, outputs + count, output) != outputs + count;
}

// Pixel clock over total pixels per frame, blanking included: 148500000 / (2200 × 1125) = 60 Hz.
// An interlaced mode counts its two fields per frame, and double scan sends each line twice, which
// halves the rate. Missing totals give 0 instead of a division by zero.
double refreshRate(const xcb_randr_mode_info_t& m) {
    if (m.htotal == 0 || m.vtotal == 0) return 0;
    double rate = double(m.dot_clock) / (double(m.htotal) * double(m.vtotal));
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) rate *= 2;
    if (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) rate /= 2;
    return rate;
}

// One output as Big UI sees it: its modes, with its preferred mode as the backing size of all.
struct Output {
    OutputInfo info{nullptr, &std::free};
    std::vector<BigUIMode> modes;
};

// Nothing for an id that is not an output of this snapshot. An output without modes still comes
// back, with an empty list, so callers can tell the two apart.
std::optional<Output> readOutput(xcb_connection_t* c, const xcb_randr_get_screen_resources_current_reply_t* r,
                                 std::uint32_t display) {
    if (!isOutputOf(r, display)) return std::nullopt;
    Output out{outputInfo(c, display, r->config_timestamp), {}};
    if (!out.info) return std::nullopt;
    const auto* ids = xcb_randr_get_output_info_modes(out.info.get());
    const int count = xcb_randr_get_output_info_modes_length(out.info.get());
    std::vector<const xcb_randr_mode_info_t*> infos;
    for (int i = 0; i < count; ++i)
        if (const auto* m = findMode(r, ids[i])) infos.push_back(m);
    if (infos.empty()) return out;
    // The first modes listed are the preferred ones; without any, the largest stands for native.
    const xcb_randr_mode_info_t* native = infos.front();
    // The areas are compared in 64 bits. With 1920×1080 and 3840×2160 and none preferred,
    // 3840×2160 becomes native; between equal areas the one listed first stays.
    if (out.info->num_preferred == 0)
        for (const auto* m : infos)
            if (std::uint64_t(m->width) * m->height > std::uint64_t(native->width) * native->height) native = m;
    for (const auto* m : infos) {
        // Interlaced and double-scan modes stay in the list, only marked unusable, so that
        // currentMode() can still find one that is active.
        const bool usable = (m->mode_flags & (XCB_RANDR_MODE_FLAG_INTERLACE | XCB_RANDR_MODE_FLAG_DOUBLE_SCAN)) == 0;
        // The id goes into a signed field and is cast back to unsigned wherever it is compared or
        // sent, which restores the same value.
        out.modes.push_back(BigUIMode{std::int32_t(m->id), m->width, m->height, native->width, native->height,
                                      usable, refreshRate(*m)});
    }
    return out;
}

// Scales the physical size along with the pixels so that the density stays as it was at connection
// setup: with 1920 pixels over 508 mm, 3840 pixels give 1016 mm. If the setup names no size, 96
// dpi is assumed, where 1920 pixels are 508 mm.
std::uint32_t millimetres(int pixels, int setupPixels, int setupMillimetres) {
    if (setupPixels > 0 && setupMillimetres > 0)
        return std::uint32_t(std::lround(double(pixels) * setupMillimetres / setupPixels));
    return std::uint32_t(std::lround(pixels * 25.4 / 96.0));
}

// The rotation is a bit mask that may carry reflection bits as well, so the bits are tested rather
// than the whole value compared.
bool sideways(std::uint16_t rotation) {
    return (rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
}

// One look at the screen's RandR resources through a connection.
struct Screen {
    // Borrowed from the XcbConnection, so a Screen must not outlive the call that holds the mutex.
    xcb_connection_t* c;
    xcb_window_t root;
    Resources r;
};

std::optional<Screen> screenOf(XcbConnection* x) {
    if (!x) return std::nullopt;
    auto r = resources(x->get(), x->root());
    if (!r) return std::nullopt;
    return Screen{x->get(), x->root(), std::move(r)};
}

// The CRTC that shows the output, when it shows anything.
CrtcInfo activeCrtc(const Screen& s, const Output& output) {
    if (output.info->crtc == XCB_NONE) return CrtcInfo(nullptr, &std::free);
    auto crtc = crtcInfo(s.c, output.info->crtc, s.r->config_timestamp);
    // A CRTC without a mode is switched off, even if the output still names it.
    if (!crtc || crtc->mode == XCB_NONE) return CrtcInfo(nullptr, &std::free);
    return crtc;
}

// The output with the CRTC that shows it; nothing when it is not an output or shows nothing.
struct Shown {
    Output output;
    CrtcInfo crtc;
};

// Succeeds only if the output exists and is lit, so callers may use both parts without testing
// `crtc` again.
std::optional<Shown> shownOn(const Screen& s, std::uint32_t display) {
    auto output = readOutput(s.c, s.r.get(), display);
    if (!output) return std::nullopt;
    auto crtc = activeCrtc(s, *output);
    if (!crtc) return std::nullopt;
    return Shown{std::move(*output), std::move(crtc)};
}

} // namespace

XRandRDisplayModes::XRandRDisplayModes(std::optional<std::string> display) : display_(std::move(display)) {}

XRandRDisplayModes::~XRandRDisplayModes() { stopWatching(); }

// The caller must hold mutex_. Null means the display cannot be used right now; nothing is
// remembered about the failure, so the next call tries again.
XcbConnection* XRandRDisplayModes::connection() {
    if (x_ && !x_->broken()) return x_.get();
    x_.reset();
    try {
        auto x = XcbConnection::open(display_);
        x->requireExtension(&xcb_randr_id, "RANDR");
        // The server answers RandR 1.2 requests only to clients that said they speak it.
        std::free(xcb_randr_query_version_reply(x->get(), xcb_randr_query_version(x->get(), 1, 5), nullptr));
        // Stored only once the extension and version exchange are done, so x_ never holds a
        // half-prepared connection.
        x_ = std::move(x);
    } catch (const X11Error&) {
        return nullptr;
    }
    return x_.get();
}

// The primary output if one is set, otherwise the first connected one in the server's order.
std::optional<std::uint32_t> XRandRDisplayModes::mainDisplay() {
    std::lock_guard hold(mutex_);
    const auto s = screenOf(connection());
    if (!s) return std::nullopt;
    auto primary = reply(xcb_randr_get_output_primary_reply(s->c, xcb_randr_get_output_primary(s->c, s->root), nullptr));
    if (primary && primary->output != XCB_NONE) return primary->output;
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(s->r.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(s->r.get());
    for (int i = 0; i < count; ++i) {
        auto info = outputInfo(s->c, outputs[i], s->r->config_timestamp);
        if (info && info->connection == XCB_RANDR_CONNECTION_CONNECTED) return outputs[i];
    }
    return std::nullopt;
}

// The output's own list is searched first because only its entries carry the native size as
// backing size.
std::optional<BigUIMode> XRandRDisplayModes::currentMode(std::uint32_t display) {
    std::lock_guard hold(mutex_);
    const auto s = screenOf(connection());
    if (!s) return std::nullopt;
    const auto shown = shownOn(*s, display);
    if (!shown) return std::nullopt;
    const auto& crtc = shown->crtc;
    for (const auto& mode : shown->output.modes)
        if (std::uint32_t(mode.id) == crtc->mode) return mode;
    // A mode the output does not list (set by hand): its backing size is unknown, so it is its own.
    if (const auto* m = findMode(s->r.get(), crtc->mode))
        return BigUIMode{std::int32_t(m->id), m->width, m->height, m->width, m->height, true, refreshRate(*m)};
    return std::nullopt;
}

std::vector<BigUIMode> XRandRDisplayModes::allModes(std::uint32_t display) {
    std::lock_guard hold(mutex_);
    const auto s = screenOf(connection());
    if (!s) return {};
    auto output = readOutput(s->c, s->r.get(), display);
    return output ? std::move(output->modes) : std::vector<BigUIMode>{};
}

// The CRTC's size already includes rotation: a 1920×1080 mode turned by 90 degrees gives
// 1080×1920.
std::optional<Size> XRandRDisplayModes::bounds(std::uint32_t display) {
    std::lock_guard hold(mutex_);
    const auto s = screenOf(connection());
    if (!s) return std::nullopt;
    const auto shown = shownOn(*s, display);
    if (!shown) return std::nullopt;
    return Size{double(shown->crtc->width), double(shown->crtc->height)};
}

// The server refuses a CRTC that reaches outside the screen, and a screen too small for an active
// CRTC. So the screen grows first, then the mode is set, and only then does the screen shrink.
// Position, rotation and outputs of the CRTC are kept. An output that is off is not switched on.
bool XRandRDisplayModes::setMode(const BigUIMode& mode, std::uint32_t display) {
    std::lock_guard hold(mutex_);
    auto* x = connection();
    const auto s = screenOf(x);
    if (!s) return false;
    xcb_connection_t* c = s->c;
    const xcb_window_t root = s->root;
    const auto& r = s->r;
    auto output = readOutput(c, r.get(), display);
    if (!output || output->info->crtc == XCB_NONE) return false;
    const auto* target = findMode(r.get(), xcb_randr_mode_t(mode.id));
    // The snapshot lists the modes of all outputs, so being found there is not enough: this output
    // must offer the mode itself.
    const bool offered = std::any_of(output->modes.begin(), output->modes.end(),
                                     [&](const BigUIMode& m) { return m.id == mode.id; });
    if (!target || !offered) return false;
    const xcb_randr_crtc_t crtcID = output->info->crtc;
    auto crtc = crtcInfo(c, crtcID, r->config_timestamp);
    if (!crtc) return false;

    // The screen must hold every active CRTC, ours with its new size.
    const bool turned = sideways(crtc->rotation);
    const int newWidth = turned ? target->height : target->width;
    const int newHeight = turned ? target->width : target->height;
    int needWidth = crtc->x + newWidth, needHeight = crtc->y + newHeight;
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(r.get());
    const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(r.get());
    for (int i = 0; i < crtcCount; ++i) {
        if (crtcs[i] == crtcID) continue;
        auto other = crtcInfo(c, crtcs[i], r->config_timestamp);
        // CRTCs that are off take no room on the screen.
        if (!other || other->mode == XCB_NONE) continue;
        needWidth = std::max(needWidth, other->x + other->width);
        needHeight = std::max(needHeight, other->y + other->height);
    }
    // Asks for the root's size now, since the size in the connection setup does not follow later
    // resizes.
    auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
    if (!geometry) return false;
    const int oldWidth = geometry->width, oldHeight = geometry->height;
    const auto* screen = x->screen();
    auto resize = [&](int w, int h) {
        // Waits for the server's answer, so the next step starts only once this one is known to
        // have worked.
        auto* error = xcb_request_check(
            c, xcb_randr_set_screen_size_checked(c, root, std::uint16_t(w), std::uint16_t(h),
                                                 millimetres(w, screen->width_in_pixels, screen->width_in_millimeters),
                                                 millimetres(h, screen->height_in_pixels,
                                                             screen->height_in_millimeters)));
        std::free(error);
        return error == nullptr;
    };

    // Holds back other clients' requests until the ungrab, so they don't act on a half-done
    // switch. Nothing may return between here and the ungrab.
    xcb_grab_server(c);
    bool ok = true;
    // The larger of old and needed in each direction: from 1920×1200 to a needed 2560×1080 the
    // screen first becomes 2560×1200, and 2560×1080 after the mode is set.
    const int grownWidth = std::max(oldWidth, needWidth), grownHeight = std::max(oldHeight, needHeight);
    const bool grow = grownWidth != oldWidth || grownHeight != oldHeight;
    if (grow) ok = resize(grownWidth, grownHeight);
    if (ok) {
        const auto* outputs = xcb_randr_get_crtc_info_outputs(crtc.get());
        const int outputCount = xcb_randr_get_crtc_info_outputs_length(crtc.get());
        auto set = reply(xcb_randr_set_crtc_config_reply(
            c,
            xcb_randr_set_crtc_config(c, crtcID, XCB_CURRENT_TIME, r->config_timestamp, crtc->x, crtc->y, target->id,
                                      crtc->rotation, std::uint32_t(outputCount), outputs),
            nullptr));
        // The server can also refuse within a valid reply, for instance when the configuration
        // changed after the snapshot, so the status counts too.
        ok = set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    }
    if (ok) {
        // The result is not counted: the mode is already set, and a failure merely leaves the
        // screen larger than needed.
        if (needWidth != grownWidth || needHeight != grownHeight) resize(needWidth, needHeight);
    } else if (grow) {
        resize(oldWidth, oldHeight);
    }
    xcb_ungrab_server(c);
    // The ungrab has no reply to wait for; left in the buffer, it would keep the other clients
    // locked out.
    xcb_flush(c);
    return ok;
}

// Shared by the owner and the thread, so the eventfd closes only when the last of them lets go,
// even after a detach.
struct XRandRDisplayModes::Watch {
    std::optional<std::string> display;
    std::function<void()> onChange;
    int wakeFd = -1;
    ~Watch() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
    // The eventfd is never read, so once written it stays readable and every later check sees the
    // stop as well.
    bool woken(int timeoutMs) const {
        pollfd wake{wakeFd, POLLIN, 0};
        return ::poll(&wake, 1, timeoutMs) > 0;
    }
    // A connection that receives the change notices; nothing when the display cannot be opened,
    // and also nothing to retry for when no display is named at all.
    struct Listener {
        std::unique_ptr<XcbConnection> x;
        std::uint8_t firstEvent = 0;
        bool hopeless = false;
    };
    Listener listen() const;
    void run(Listener listener) const;
};

XRandRDisplayModes::Watch::Listener XRandRDisplayModes::Watch::listen() const {
    Listener l;
    try {
        l.x = XcbConnection::open(display);
        l.firstEvent = l.x->requireExtension(&xcb_randr_id, "RANDR");
        std::free(xcb_randr_query_version_reply(l.x->get(), xcb_randr_query_version(l.x->get(), 1, 5), nullptr));
        l.x->check(xcb_randr_select_input_checked(l.x->get(), l.x->root(),
                                                  XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                                      XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE),
                   "RRSelectInput");
    } catch (const X11Error& error) {
        l.x.reset();
        // Only a missing display name ends the attempts; run() retries after any other failure.
        l.hopeless = error.kind() == X11Error::Kind::noDisplay;
    }
    return l;
}

// Replaces an earlier watch. `onChange` runs on the watching thread. If the display is named but
// can't be opened yet, the thread starts anyway and keeps trying.
void XRandRDisplayModes::watch(std::function<void()> onChange) {
    stopWatching();
    auto watch = std::make_shared<Watch>();
    watch->display = display_;
    watch->onChange = std::move(onChange);
    watch->wakeFd = eventfd(0, EFD_CLOEXEC);
    if (watch->wakeFd < 0) return;
    // Listening before this returns, so that no change made afterwards goes unnoticed.
    auto listener = watch->listen();
    if (listener.hopeless) return;
    watch_ = watch;
    // A lambda's captures are const here, so the move-only listener is held through a pointer,
    // from which it can be moved out.
    watcher_ = std::thread([watch, listener = std::make_shared<Watch::Listener>(std::move(listener))] {
        watch->run(std::move(*listener));
    });
}

// After a join no callback is running or will run. The caller must not hold a lock that `onChange`
// needs, or the join never ends.
void XRandRDisplayModes::stopWatching() {
    if (!watcher_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(watch_->wakeFd, &one, sizeof one);
    // Let go from the watching thread itself (its callback dropped the last owner): it ends on its own.
    if (watcher_.get_id() == std::this_thread::get_id())
        watcher_.detach();
    else
        watcher_.join();
    watch_.reset();
}

void XRandRDisplayModes::Watch::run(Listener listener) const {
    for (;;) {
        auto& x = listener.x;
        while (x && !x->broken()) {
            pollfd fds[2] = {{x->fileDescriptor(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // A stop goes before any notices still waiting.
            if (fds[1].revents) return;
            // Empties the queue before polling again: events XCB has already read no longer make
            // the socket readable.
            while (auto* event = xcb_poll_for_event(x->get())) {
                // The top bit only marks events sent by another client.
                const std::uint8_t type = event->response_type & 0x7f;
                std::free(event);
                if (type == listener.firstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                    type == listener.firstEvent + XCB_RANDR_NOTIFY) {
                    onChange();
                    // The callback may itself have stopped the watch, so this is checked before
                    // the next event.
                    if (woken(0)) return;
                }
            }
        }
        // A display that is not there (yet, or any more) is tried again now and then.
        if (woken(2000)) return;
        listener = listen();
        if (listener.hopeless) return;
    }
}

} // namespace veltrik
