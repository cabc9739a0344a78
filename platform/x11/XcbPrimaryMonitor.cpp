/*
 * Finds the rectangle of the primary monitor by asking RandR in two ways. primaryMonitorBounds()
 * tries the monitor list first, falls back to walking outputs and their CRTCs, and clips what it
 * gets to the given screen size. Each helper returns nothing on a failed request or an empty
 * rectangle, so the next source gets its turn. watchMonitorChanges() is separate: it subscribes to
 * change events and hands back the event base needed to recognise them.
 */
#include "platform/x11/XcbPrimaryMonitor.hpp"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace veltrik {

namespace {

template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
// XCB replies are allocated with malloc and belong to the caller; this wrapper frees them on each
// return path, and a null reply stays a null pointer that can be tested.
template <class T> Reply<T> reply(T* r) { return Reply<T>(r, &std::free); }

std::optional<Rect> nonEmpty(int x, int y, int width, int height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    return Rect{{double(x), double(y)}, {double(width), double(height)}};
}

bool hasRandR(xcb_connection_t* c) {
    // The extension data is cached by the connection and belongs to it, so it must not be freed.
    const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
    return ext && ext->present;
}

std::optional<Rect> monitorBounds(xcb_connection_t* c, xcb_window_t root) {
    auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // The monitor list came with RandR 1.5: a server answering 1.4 ends here and leaves the work
    // to outputBounds(), while 1.6 or 2.0 goes on.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
        return std::nullopt;
    auto monitors = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    if (!monitors) return std::nullopt;
    std::optional<Rect> first;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const auto bounds = nonEmpty(it.data->x, it.data->y, it.data->width, it.data->height);
        if (!bounds) continue;
        if (it.data->primary) return bounds;
        // Kept only as a fallback; the loop goes on because a later entry may be the one marked
        // primary.
        if (!first) first = bounds;
    }
    return first;
}

std::optional<Rect> crtcBounds(xcb_connection_t* c, xcb_randr_output_t output, xcb_timestamp_t timestamp) {
    auto info = reply(xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, timestamp), nullptr));
    // An output that is off or unplugged has no CRTC, and so no place on the screen.
    if (!info || info->crtc == XCB_NONE) return std::nullopt;
    auto crtc = reply(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, timestamp), nullptr));
    if (!crtc) return std::nullopt;
    return nonEmpty(crtc->x, crtc->y, crtc->width, crtc->height);
}

std::optional<Rect> outputBounds(xcb_connection_t* c, xcb_window_t root) {
    auto resources = reply(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!resources) return std::nullopt;
    // The output and CRTC queries carry this timestamp so that the server can tell whether they
    // refer to its current configuration.
    const auto timestamp = resources->config_timestamp;
    auto primary = reply(xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr));
    if (primary && primary->output != XCB_NONE)
        if (auto bounds = crtcBounds(c, primary->output, timestamp)) return bounds;
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i)
        if (auto bounds = crtcBounds(c, outputs[i], timestamp)) return bounds;
    return std::nullopt;
}

} // namespace

std::optional<Rect> primaryMonitorBounds(xcb_connection_t* c, const xcb_screen_t* screen) {
    if (!hasRandR(c)) return std::nullopt;
    auto bounds = monitorBounds(c, screen->root);
    if (!bounds) bounds = outputBounds(c, screen->root);
    if (!bounds) return std::nullopt;
    // A monitor may reach past the root window; only the part on it can be read.
    const double left = std::max(bounds->origin.x, 0.0), top = std::max(bounds->origin.y, 0.0);
    // A monitor at x -100 and 1920 wide on a 1920 wide root gives left 0, right 1820 and width
    // 1820. One wholly outside, at x 2000, gives width -80, which nonEmpty() turns into nothing.
    const double right = std::min(bounds->origin.x + bounds->size.width, double(screen->width_in_pixels));
    const double bottom = std::min(bounds->origin.y + bounds->size.height, double(screen->height_in_pixels));
    return nonEmpty(int(left), int(top), int(right - left), int(bottom - top));
}

std::optional<std::uint8_t> watchMonitorChanges(xcb_connection_t* c, xcb_window_t root) {
    const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present) return std::nullopt;
    // This is only queued here; it reaches the server with the connection's next flush or wait for
    // a reply.
    xcb_randr_select_input(c, root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    return ext->first_event;
}

} // namespace veltrik
