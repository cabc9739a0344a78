/*
 * Answers each question about the pointer with one blocking round trip to the X server. XcbPointer
 * owns the connection, and its constructor settles the XFIXES version, which cursorImage() depends
 * on. Both queries run the same way: a missing reply goes to checkAlive() first, and an empty
 * result is returned if that does not throw; otherwise the reply is copied out, freed and the
 * event queue emptied. FakeX11Pointer answers from its own fields without a server, and throws
 * while its lost flag is set.
 */
#include "platform/x11/X11Pointer.hpp"
#include "platform/x11/XcbConnection.hpp"

#include <xcb/xfixes.h>

#include <cstdlib>

namespace veltrik {

namespace {

class XcbPointer final : public X11Pointer {
public:
    explicit XcbPointer(std::unique_ptr<XcbConnection> connection) : x_(std::move(connection)) {
        xcb_connection_t* c = x_->get();
        x_->requireExtension(&xcb_xfixes_id, "XFIXES");
        // XFIXES must be told the client's version before any other request.
        auto* version = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
        if (!version) {
            x_->checkAlive();
            throw X11Error(X11Error::Kind::missingExtension, "The XFIXES extension did not answer");
        }
        std::free(version);
    }

    std::optional<Point> position() override {
        xcb_connection_t* c = x_->get();
        auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, x_->root()), nullptr);
        if (!reply) {
            x_->checkAlive();
            return std::nullopt;
        }
        const Point p{double(reply->root_x), double(reply->root_y)};
        std::free(reply);
        discardEvents();
        return p;
    }

    std::optional<X11CursorImage> cursorImage() override {
        xcb_connection_t* c = x_->get();
        auto* reply = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
        if (!reply) {
            x_->checkAlive();
            return std::nullopt;
        }
        X11CursorImage image;
        image.width = reply->width;
        image.height = reply->height;
        image.xhot = reply->xhot;
        image.yhot = reply->yhot;
        image.serial = reply->cursor_serial;
        // The pixels lie inside the reply's own memory, so they must be copied before the reply is
        // freed.
        const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
        const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply);
        const std::size_t expected = std::size_t(image.width) * image.height;
        // A reply with too few pixels is not copied: a 24 by 24 cursor needs 576, and with 500
        // argb stays empty, which the size test below turns into no image.
        if (count >= 0 && std::size_t(count) >= expected) image.argb.assign(pixels, pixels + expected);
        std::free(reply);
        discardEvents();
        // The zero test is needed as well: for a cursor of width 0 both sizes are 0 and would
        // match.
        if (image.argb.size() != expected || expected == 0) return std::nullopt;
        return image;
    }

private:
    // Nothing is selected, but errors of other requests would otherwise pile up in the queue.
    void discardEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(x_->get())) std::free(event);
    }

    std::unique_ptr<XcbConnection> x_;
};

} // namespace

std::unique_ptr<X11Pointer> openXcbPointer(const std::optional<std::string>& display) {
    return std::make_unique<XcbPointer>(XcbConnection::open(display));
}

std::optional<Point> FakeX11Pointer::position() {
    if (lost) throw X11Error(X11Error::Kind::connectionLost, "Lost the connection to the fake display");
    return pointer;
}

std::optional<X11CursorImage> FakeX11Pointer::cursorImage() {
    if (lost) throw X11Error(X11Error::Kind::connectionLost, "Lost the connection to the fake display");
    return cursor;
}

} // namespace veltrik
