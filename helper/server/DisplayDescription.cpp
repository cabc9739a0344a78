/*
 * Answers two questions about the main display: which rectangle it covers, and whether its picture
 * can be captured. Without a named display on a Wayland session both ask the compositor's side
 * first; otherwise each opens its own X connection for the length of the call. A display that
 * cannot be opened gives nullopt or false.
 */
#include "helper/server/DisplayDescription.hpp"

#include "platform/desktop/DesktopSession.hpp"
#include "platform/wayland/MutterPrimaryMonitor.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/XcbPrimaryMonitor.hpp"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <memory>

namespace veltrik {

namespace {

template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
// xcb replies are allocated with malloc, so their owner releases them with free.
template <class T> Reply<T> reply(T* r) { return Reply<T>(r, &std::free); }

std::unique_ptr<XcbConnection> open(const std::optional<std::string>& display) {
    try {
        return XcbConnection::open(display);
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace

std::optional<DisplayDescription> describeMainDisplay(const std::optional<std::string>& display) {
    // On Wayland the compositor knows the monitors; XWayland only mirrors them. The stream is in
    // the monitor's pixels, and input maps 1:1 from it, so points are pixels here too.
    if (!display && desktopKind() == DesktopKind::wayland) {
        // When mutter gives no monitor, the X path below is tried instead.
        if (auto m = mutterPrimaryMonitor()) {
            const Size pixels{double(m->width), double(m->height)};
            return DisplayDescription{{double(m->x), double(m->y)}, pixels, pixels};
        }
    }
    auto x = open(display);
    if (!x) return std::nullopt;
    const auto* screen = x->screen();
    Rect bounds{{0, 0}, {double(screen->width_in_pixels), double(screen->height_in_pixels)}};
    if (auto primary = primaryMonitorBounds(x->get(), screen)) bounds = *primary;
    return DisplayDescription{bounds.origin, bounds.size, bounds.size};
}

bool screenCapturePreflight(const std::optional<std::string>& display) {
    // XWayland's root window holds no picture: only a stream of the compositor's counts.
    if (!display && desktopKind() == DesktopKind::wayland) return waylandScreenCaptureWorks();
    auto x = open(display);
    if (!x) return false;
    xcb_connection_t* c = x->get();
    const auto* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) return false;
    // Four bytes hold the single pixel asked for below at 32 bits per pixel.
    const int id = shmget(IPC_PRIVATE, 4, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* memory = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr); // freed once both sides have let go
    if (memory == reinterpret_cast<void*>(-1)) return false;
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    bool ok = false;
    // The checked request waits for the server's answer, so a server that cannot reach the
    // segment, such as one on another machine, shows up here.
    if (auto* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment, std::uint32_t(id), 0))) {
        std::free(error);
    } else {
        xcb_generic_error_t* failure = nullptr;
        // A real 1 x 1 read of the root window's corner, since a present extension alone does not
        // prove that capture works.
        auto image = reply(xcb_shm_get_image_reply(
            c, xcb_shm_get_image(c, x->root(), 0, 0, 1, 1, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0), &failure));
        ok = image && !failure;
        std::free(failure);
        xcb_shm_detach(c, segment);
        xcb_flush(c);
    }
    shmdt(memory);
    return ok;
}

} // namespace veltrik
