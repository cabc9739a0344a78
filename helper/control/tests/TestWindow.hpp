#pragma once

// A small Xlib window for injection tests: covers the top left of the screen, takes the keyboard
// focus and keeps what arrives, with key presses read back as text the way applications do.

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <chrono>
#include <clocale>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrik::testing {

class TestWindow {
public:
    struct Event {
        int type = 0; // KeyPress, ButtonPress, ButtonRelease
        unsigned button = 0;
        unsigned keycode = 0;
        unsigned state = 0;
        std::string text; // of a key press: Xutf8LookupString
        KeySym keysym = 0;
    };

    TestWindow(const std::string& display, int width, int height) {
        // Xutf8LookupString needs a UTF-8 character type; only that category is changed.
        std::setlocale(LC_CTYPE, "C.UTF-8");
        XSetLocaleModifiers("@im=none");
        // A core-protocol client: it reads the keymap again after each MappingNotify.
        XkbIgnoreExtension(True);
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("cannot open " + display);
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, unsigned(width), unsigned(height), 0, 0, 0);
        XSelectInput(dpy_, window_, KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XMapRaised(dpy_, window_);
        for (XEvent e;;) {
            XNextEvent(dpy_, &e);
            if (e.type == MapNotify) break;
        }
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
        if (im_)
            ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window_,
                            XNFocusWindow, window_, nullptr);
        XSync(dpy_, False);
    }
    ~TestWindow() {
        if (ic_) XDestroyIC(ic_);
        if (im_) XCloseIM(im_);
        XCloseDisplay(dpy_);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    bool utf8() const { return ic_ != nullptr; }

    // Reads events until `done` says enough (or a generous deadline passes); returns all so far.
    const std::vector<Event>& waitUntil(const std::function<bool(const std::vector<Event>&)>& done, double seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done(events_)) {
            if (!XPending(dpy_)) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
                poll(&p, 1, int(std::min<long long>(left.count(), 100)));
                continue;
            }
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == MappingNotify) {
                XRefreshKeyboardMapping(&e.xmapping);
            } else if (e.type == KeyPress) {
                Event out{KeyPress, 0, e.xkey.keycode, e.xkey.state, {}, 0};
                char buffer[64];
                Status status = 0;
                const int n = ic_ ? Xutf8LookupString(ic_, &e.xkey, buffer, sizeof buffer, &out.keysym, &status)
                                  : XLookupString(&e.xkey, buffer, sizeof buffer, &out.keysym, nullptr);
                if (n > 0) out.text.assign(buffer, std::size_t(n));
                events_.push_back(out);
            } else if (e.type == ButtonPress || e.type == ButtonRelease) {
                events_.push_back({e.type, e.xbutton.button, 0, e.xbutton.state, {}, 0});
            }
        }
        return events_;
    }
    // Waits for `count` events of `type`.
    std::vector<Event> waitFor(int type, std::size_t count, double seconds = 20) {
        auto matching = [type](const std::vector<Event>& all) {
            std::vector<Event> out;
            for (const auto& e : all)
                if (e.type == type) out.push_back(e);
            return out;
        };
        waitUntil([&](const auto& all) { return matching(all).size() >= count; }, seconds);
        return matching(events_);
    }
    void clear() { events_.clear(); }

    // The text of the key presses, as the application reads it.
    std::string typed() const {
        std::string out;
        for (const auto& e : events_)
            if (e.type == KeyPress) out += e.text;
        return out;
    }

private:
    Display* dpy_ = nullptr;
    Window window_ = 0;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
    std::vector<Event> events_;
};

} // namespace veltrik::testing
