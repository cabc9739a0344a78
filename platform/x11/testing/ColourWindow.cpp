/*
 * Creates and maps an override-redirect window directly under the root, so that no window manager
 * moves or frames it, then waits for one round trip.
 */
#include "platform/x11/testing/ColourWindow.hpp"

#include <xcb/xcb.h>

#include <cstdlib>

namespace veltrik {

void showColourWindow(XcbConnection& x, int left, int top, int width, int height, std::uint32_t rgb) {
    xcb_connection_t* c = x.get();
    const xcb_window_t window = xcb_generate_id(c);
    // The values must follow the bit order of the mask: background pixel, then override-redirect.
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), std::int16_t(left), std::int16_t(top),
                      std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x.screen()->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // the server has drawn it
}

} // namespace veltrik
