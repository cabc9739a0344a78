#include "platform/x11/X11ScreenGrabber.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/XcbPrimaryMonitor.hpp"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace veltrik {

namespace {

template <typename T> struct Freed {
    T* p;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

class XcbScreenGrabber final : public X11ScreenGrabber {
public:
    explicit XcbScreenGrabber(std::unique_ptr<XcbConnection> connection) : x_(std::move(connection)) {
        xcb_connection_t* c = x_->get();
        x_->requireExtension(&xcb_shm_id, "MIT-SHM");
        damageEvent_ = x_->requireExtension(&xcb_damage_id, "DAMAGE");
        // DAMAGE must be told the client's version before any other request.
        Freed<xcb_damage_query_version_reply_t> version{
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr)};
        if (!version) {
            x_->checkAlive();
            throw X11Error(X11Error::Kind::missingExtension, "The DAMAGE extension did not answer");
        }
        checkPixelFormat();

        // Root size changes arrive as ConfigureNotify, monitor and output changes from RandR.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        x_->check(xcb_change_window_attributes_checked(c, x_->root(), XCB_CW_EVENT_MASK, &mask), "ChangeWindowAttributes");
        randrEvent_ = watchMonitorChanges(c, x_->root());
        damage_ = xcb_generate_id(c);
        // The box of the damage tells whether the primary monitor changed, not another one.
        x_->check(xcb_damage_create_checked(c, damage_, x_->root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX),
                  "DamageCreate");
        allocate(primaryArea());
    }

    ~XcbScreenGrabber() override {
        release();
        if (!x_->broken()) {
            xcb_damage_destroy(x_->get(), damage_);
            xcb_flush(x_->get());
        }
    }

    int width() const override { return area_.width; }
    int height() const override { return area_.height; }
    int fileDescriptor() const override { return x_->fileDescriptor(); }

    X11ScreenEvents processEvents() override {
        X11ScreenEvents events = drain();
        events.damaged = events.damaged || carried_.damaged;
        events.resized = events.resized || carried_.resized;
        carried_ = {};
        return events;
    }

    X11Image grab() override {
        xcb_connection_t* c = x_->get();
        // Damage already received counts for this grab; what it says is reported by the next look.
        const X11ScreenEvents seen = drain();
        carried_.damaged = carried_.damaged || seen.damaged;
        carried_.resized = carried_.resized || seen.resized;
        // Without a reported change (a first grab, a fresh picture, a caller that did not wait for
        // damage) the whole monitor is read.
        int first = 0, end = area_.height;
        if (!readAll_ && changedFirst_ < changedEnd_) {
            first = changedFirst_;
            end = changedEnd_;
        }
        // Repair first: a change made while the picture is read raises a new notice.
        xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
        xcb_generic_error_t* error = nullptr;
        const std::uint32_t stride = std::uint32_t(area_.width) * 4;
        Freed<xcb_shm_get_image_reply_t> reply{xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, x_->root(), std::int16_t(area_.x), std::int16_t(area_.y + first),
                              std::uint16_t(area_.width), std::uint16_t(end - first), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              segment_, std::uint32_t(first) * stride),
            &error)};
        if (!reply) {
            const int code = error ? error->error_code : 0;
            std::free(error);
            x_->checkAlive();
            throw X11Error(X11Error::Kind::requestFailed, "Reading the screen failed (error " + std::to_string(code) + ")");
        }
        // The rows are read; a failed grab keeps them due.
        readAll_ = false;
        changedFirst_ = area_.height;
        changedEnd_ = 0;
        return {memory_, area_.width, area_.height, int(stride), first, end};
    }

private:
    // Takes in the events received so far; damage on the monitor widens the rows due.
    X11ScreenEvents drain() {
        X11ScreenEvents events;
        bool damagedElsewhere = false, layoutChanged = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(x_->get())) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
                const auto& box = reinterpret_cast<xcb_damage_notify_event_t*>(event)->area;
                if (intersects(box)) {
                    events.damaged = true;
                    const int first = std::max(0, box.y - area_.y), end = std::min(area_.height, box.y + int(box.height) - area_.y);
                    changedFirst_ = std::min(changedFirst_, first);
                    changedEnd_ = std::max(changedEnd_, end);
                } else
                    damagedElsewhere = true;
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
                if (configure->window == x_->root()) layoutChanged = true;
            } else if (randrEvent_ && (type == *randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                       type == *randrEvent_ + XCB_RANDR_NOTIFY)) {
                layoutChanged = true;
            }
            std::free(event);
        }
        x_->checkAlive();
        if (layoutChanged) {
            const Area area = primaryArea();
            if (area != area_) {
                release();
                allocate(area);
                events.resized = events.damaged = true;
            }
        }
        if (damagedElsewhere && !events.damaged) {
            // Nothing to read: forget it, so that the next change on the monitor grows the box again.
            xcb_damage_subtract(x_->get(), damage_, XCB_NONE, XCB_NONE);
            xcb_flush(x_->get());
        }
        return events;
    }

    // The part of the root window that is read: the primary monitor.
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Area&) const = default;
    };

    Area primaryArea() const {
        const xcb_screen_t* screen = x_->screen();
        // The root's size as it is now, which may differ from the size at connection time.
        int width = screen->width_in_pixels, height = screen->height_in_pixels;
        Freed<xcb_get_geometry_reply_t> geometry{
            xcb_get_geometry_reply(x_->get(), xcb_get_geometry(x_->get(), x_->root()), nullptr)};
        if (geometry) {
            width = geometry->width;
            height = geometry->height;
        }
        xcb_screen_t current = *screen;
        current.width_in_pixels = std::uint16_t(width);
        current.height_in_pixels = std::uint16_t(height);
        if (auto bounds = primaryMonitorBounds(x_->get(), &current))
            return {int(bounds->origin.x), int(bounds->origin.y), int(bounds->size.width), int(bounds->size.height)};
        return {0, 0, width, height};
    }

    bool intersects(const xcb_rectangle_t& box) const {
        return box.x < area_.x + area_.width && area_.x < box.x + int(box.width) && box.y < area_.y + area_.height &&
               area_.y < box.y + int(box.height);
    }

    void checkPixelFormat() {
        const xcb_setup_t* setup = xcb_get_setup(x_->get());
        const xcb_screen_t* screen = x_->screen();
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
            throw X11Error(X11Error::Kind::unsupported, "The X server sends pictures in big-endian order");
        bool bpp32 = false;
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
            if (it.data->depth == screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
        const xcb_visualtype_t* visual = nullptr;
        for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == screen->root_visual) visual = v.data;
        if (!bpp32 || !visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || visual->red_mask != 0xff0000 ||
            visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
            throw X11Error(X11Error::Kind::unsupported,
                           "The screen's pixel format (depth " + std::to_string(screen->root_depth) + ") is not 32-bit RGB");
    }

    void allocate(const Area& area) {
        const int w = area.width, h = area.height;
        const std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0)
            throw X11Error(X11Error::Kind::requestFailed, std::string("Shared memory for the screen: ") + std::strerror(errno));
        void* memory = shmat(id, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            const int e = errno;
            shmctl(id, IPC_RMID, nullptr);
            throw X11Error(X11Error::Kind::requestFailed, std::string("Shared memory for the screen: ") + std::strerror(e));
        }
        const xcb_shm_seg_t segment = xcb_generate_id(x_->get());
        xcb_generic_error_t* error = xcb_request_check(x_->get(), xcb_shm_attach_checked(x_->get(), segment, id, 0));
        // Once the server has attached, the segment can be marked for removal: it then goes away
        // with the last detach, even if this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (error || x_->broken()) {
            std::free(error);
            shmdt(memory);
            x_->checkAlive();
            throw X11Error(X11Error::Kind::requestFailed, "The X server cannot attach shared memory (MIT-SHM)");
        }
        memory_ = static_cast<std::uint8_t*>(memory);
        segment_ = segment;
        area_ = area;
        readAll_ = true;
        changedFirst_ = area.height;
        changedEnd_ = 0;
    }

    void release() {
        if (!memory_) return;
        if (!x_->broken()) xcb_shm_detach(x_->get(), segment_);
        shmdt(memory_);
        memory_ = nullptr;
    }

    std::unique_ptr<XcbConnection> x_;
    std::uint8_t damageEvent_ = 0;
    xcb_damage_damage_t damage_ = 0;
    xcb_shm_seg_t segment_ = 0;
    std::uint8_t* memory_ = nullptr;
    std::optional<std::uint8_t> randrEvent_;
    Area area_;
    bool readAll_ = true;            // the kept picture is not a picture of the monitor yet
    int changedFirst_ = 0, changedEnd_ = 0; // rows damaged since the last grab (none when first >= end)
    X11ScreenEvents carried_;        // seen by a grab, not yet reported
};

} // namespace

std::unique_ptr<X11ScreenGrabber> openXcbScreenGrabber(const std::optional<std::string>& display) {
    return std::make_unique<XcbScreenGrabber>(XcbConnection::open(display));
}

} // namespace veltrik
