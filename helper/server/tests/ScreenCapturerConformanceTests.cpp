// The screen capturer against a real X server: what its pictures leave out (the pointer), where
// its callbacks run, and its kind.
#include "helper/server/ScreenCapturer.hpp"

#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

using namespace veltrik;

// A large black cursor over a white window, the pointer in its middle: not one dark pixel may
// reach the pictures, which carry the screen without the pointer.
TEST(ScreenCapturerConformance, PicturesLeaveThePointerOut) {
    XvfbServer server(320, 240);
    auto x = XcbConnection::open(server.display());
    xcb_connection_t* c = x->get();
    xcb_pixmap_t source = xcb_generate_id(c), mask = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, source, x->root(), 32, 32);
    xcb_create_pixmap(c, 1, mask, x->root(), 32, 32);
    xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t one = 1;
    xcb_create_gc(c, gc, source, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t all{0, 0, 32, 32};
    xcb_poly_fill_rectangle(c, source, gc, 1, &all);
    xcb_poly_fill_rectangle(c, mask, gc, 1, &all);
    xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_cursor(c, cursor, source, mask, 0, 0, 0, 0, 0, 0, 16, 16); // black everywhere
    xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {x->screen()->white_pixel, 1, cursor};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 320, 240, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_CURSOR, values);
    x->check(xcb_map_window_checked(c, window), "MapWindow");
    server.movePointer(160, 120);

    ScreenCapturer capturer(server.display());
    EXPECT_EQ(capturer.kind(), "screen");
    std::mutex mutex;
    std::condition_variable changed;
    PixelBufferRef picture;
    std::string thread;
    capturer.setOnFrame([&](const PixelBufferRef& b, double) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        picture = b;
        thread = name;
        changed.notify_all();
    });
    std::promise<std::exception_ptr> started;
    capturer.start({320, 240}, 30, [&](std::exception_ptr e) { started.set_value(e); });
    auto result = started.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_FALSE(result.get());
    // Wait for a picture that shows the white window (the first may predate its mapping).
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return picture && picture->plane(0)[picture->stride(0) * 5 + 5] > 200;
        }));
    }
    capturer.setOnFrame(nullptr);
    capturer.stop();
    EXPECT_EQ(thread, std::string("veltrik.capture"));
    int darkest = 255;
    for (int y = 0; y < 240; ++y)
        for (int xx = 0; xx < 320; ++xx) darkest = std::min<int>(darkest, picture->plane(0)[y * picture->stride(0) + xx]);
    EXPECT_GE(darkest, 230) << "the pointer is in the picture";
}
