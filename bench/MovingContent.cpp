// Draws the same moving content on an X display for capture benchmarks: full-width colour bars
// that slide every frame, plus a bouncing block, so every frame changes the whole screen in a
// repeatable way. With --typing the screen stays still but for one character-sized block drawn
// further along a line every frame, as typing does.
// Usage: veltrik-moving-content [--fps N] [--seconds S] [--typing]  (DISPLAY chooses the screen)
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    double fps = 60, seconds = 0;
    bool typing = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--typing")) typing = true;
        else if (i + 1 >= argc) break;
        else if (!std::strcmp(argv[i], "--fps")) fps = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[++i]);
    }
    if (!(fps > 0)) fps = 60;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "moving-content: cannot open the display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;

    // A borderless window over the whole screen, drawn with server-side fills.
    xcb_window_t win = xcb_generate_id(c);
    const uint32_t winValues[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, uint16_t(w), uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      winValues);
    xcb_map_window(c, win);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    xcb_flush(c);

    constexpr int bars = 48;
    std::vector<uint32_t> colours(bars);
    for (int i = 0; i < bars; ++i) {
        const double t = double(i) / bars * 6.28318;
        auto ch = [&](double phase) { return uint32_t(127.5 + 127.5 * std::sin(t + phase)); };
        colours[i] = (ch(0) << 16) | (ch(2.09) << 8) | ch(4.19);
    }
    const auto period = std::chrono::duration<double>(1.0 / fps);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (long frame = 0;; ++frame) {
        if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) break;
        if (typing) {
            // A 10 x 18 "character" per frame along 80-column lines, the page wiped when full.
            constexpr int cw = 10, ch = 18, columns = 80;
            const int lines = std::max(1, (h - 40) / ch);
            const long at = frame % (long(columns) * lines);
            if (at == 0) {
                const xcb_rectangle_t page{20, 20, uint16_t(columns * cw), uint16_t(lines * ch)};
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &screen->black_pixel);
                xcb_poly_fill_rectangle(c, win, gc, 1, &page);
            }
            const uint32_t ink = 0xE0E0E0;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &ink);
            const xcb_rectangle_t glyph{int16_t(20 + (at % columns) * cw + 1), int16_t(20 + (at / columns) * ch + 3),
                                        uint16_t(cw - 2), uint16_t(ch - 6)};
            xcb_poly_fill_rectangle(c, win, gc, 1, &glyph);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            if (xcb_connection_has_error(c)) return 1;
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(next);
            continue;
        }
        const int barWidth = (w + bars - 1) / bars;
        const int shift = int((frame * 7) % (barWidth * bars));
        for (int i = 0; i < bars + 1; ++i) {
            const uint32_t colour = colours[size_t(i) % bars];
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t r{int16_t(i * barWidth - shift % barWidth), 0, uint16_t(barWidth), uint16_t(h)};
            xcb_poly_fill_rectangle(c, win, gc, 1, &r);
        }
        const int bw = w / 6, bh = h / 6;
        const int bx = int(std::fabs(std::fmod(frame * 11.0, 2.0 * (w - bw)) - (w - bw)));
        const int by = int(std::fabs(std::fmod(frame * 5.0, 2.0 * (h - bh)) - (h - bh)));
        const uint32_t white = 0xFFFFFF;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
        const xcb_rectangle_t block{int16_t(bx), int16_t(by), uint16_t(bw), uint16_t(bh)};
        xcb_poly_fill_rectangle(c, win, gc, 1, &block);
        // Round trip so the server has drawn this frame before the next one is queued.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) return 1;
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
    xcb_disconnect(c);
    return 0;
}
