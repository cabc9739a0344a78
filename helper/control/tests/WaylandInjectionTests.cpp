// The helper's injector on a real GNOME Wayland desktop: what reaches a native window and an X
// window through XWayland.
#include "helper/control/InputDeviceSink.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"
#include "platform/desktop/DesktopSession.hpp"
#include "platform/wayland/PortalSession.hpp"
#include "platform/wayland/SessionBus.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

using namespace veltrik;

namespace {

// The video is the monitor, pixel for pixel.
const HelperDisplayMapping mapping{{1920, 1080}, {0, 0}, {1920, 1080}};

HelperInputEvent move(double x, double y) { return {HelperInputEvent::MouseMove{x, y}}; }
HelperInputEvent press(double x, double y, bool down, HelperMouseButton b = HelperMouseButton::left) {
    return {HelperInputEvent::MouseButton{b, down, x, y}};
}
HelperInputEvent key(std::uint16_t code, bool down, HelperModifiers m = {}) { return {HelperInputEvent::Key{code, down, m}}; }
HelperInputEvent text(std::string t) { return {HelperInputEvent::Text{std::move(t)}}; }

// Through mutter's own session (GNOME), or through the desktop portal (the other desktops; here
// the stand-in portal in front of the same mutter).
enum class Backend { mutter, portal };
const char* name(Backend b) { return b == Backend::mutter ? "mutter" : "portal"; }

// A native window filling the monitor and an X window above it.
struct Desktop {
    explicit Desktop(Backend backend = Backend::mutter, MutterDesktopOptions options = {})
        : backend(backend), desktop(options) {
        if (backend == Backend::portal) portal.emplace(desktop);
        // The injector reads the compositor's keyboard layout as the helper does in the session.
        desktop.exportToProcess();
        replaceSession();
        if (backend == Backend::mutter)
            injector = makeMutterInputInjector([this] {
                std::lock_guard hold(lock);
                return session;
            });
        else
            injector = makePortalInputInjector([this] {
                std::lock_guard hold(lock);
                return portalSession;
            });
        injector->setMapping(mapping);
        // mutter scales a window in as it maps (a quarter of a second), and input lands through
        // that: a click at once could land a few pixels off.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const Backend backend;
    MutterDesktop desktop;
    TestWindow native = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = 0x3366CC, .maximize = true});
    TestWindow x = desktop.openWindow(
        {.toolkit = TestWindow::Toolkit::gtk3, .rgb = 0xCC9933, .left = 1000, .top = 200, .width = 400, .height = 300});
    std::optional<PortalStandIn> portal;
    std::mutex lock;
    std::shared_ptr<MutterRemoteDesktopSession> session;
    std::shared_ptr<PortalSession> portalSession;
    std::shared_ptr<QueuedInputInjector> injector;

    void send(std::initializer_list<HelperInputEvent> events) {
        for (const auto& e : events) injector->handle(e);
        injector->sync();
    }
    void click(double x, double y) { send({move(x, y), press(x, y, true), press(x, y, false)}); }
    // The screen's session ends and another takes its place, as when the stream restarts.
    void replaceSession() {
        if (backend == Backend::mutter) {
            auto next = MutterRemoteDesktopSession::open({.busAddress = desktop.busAddress()});
            std::lock_guard hold(lock);
            if (session) session->stop();
            session = std::move(next);
        } else {
            std::shared_ptr<PortalSession> next = PortalSession::open({}, desktop.busAddress());
            std::lock_guard hold(lock);
            portalSession = std::move(next); // the last one closes as it goes
        }
    }
};

bool logged(const TestWindow& w, const std::string& line, double seconds = 5) {
    return MutterDesktop::waitFor(
        [&] {
            const auto lines = w.log();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        seconds);
}

std::string lines(const TestWindow& w) {
    std::string all;
    for (const auto& l : w.log()) all += l + "\n";
    return all;
}

// How many remote-desktop sessions mutter holds.
int remoteSessions(const MutterDesktop& desktop) {
    std::string problem;
    GDBusConnection* bus = connectSessionBus(desktop.busAddress(), problem);
    if (!bus) return -1;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop/Session",
                                                  "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    int count = -1;
    if (reply) {
        const gchar* xml = nullptr;
        g_variant_get(reply, "(&s)", &xml);
        count = 0;
        for (const char* at = xml; (at = std::strstr(at, "<node name=")); ++at) ++count;
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return count;
}

// Each row in a session of its own, so its first click and first key are the session's first.
TEST(WaylandInjection, ClicksLandWhereTheyPointFocusTheWindowAndItsTextArrivesWhole) {
    SKIP_WITHOUT_DESKTOP();
    struct Case {
        const char* name;
        bool nativeWindow;
        double x, y;          // on the monitor
        const char* pressed;  // in the window's own pixels
        const char* typed;
        bool chosen = false;  // the injector the helper chooses for the session it runs in
    };
    for (Backend backend : {Backend::mutter, Backend::portal}) {
        for (const Case& c : {
                 Case{"native window", true, 300, 400, "press 1 300 400", "NativeWL-rd"},
                 Case{"X window", false, 1100, 300, "press 1 100 100", "XWayland-rd"},
                 Case{"characters that need Shift", true, 640, 480, "press 1 640 480", "A!@#$%^&*()_+{}|:\"<>?~ Z"},
                 Case{"the helper's choice on a Wayland session", true, 500, 600, "press 1 500 600", "Chosen", true},
             }) {
            SCOPED_TRACE(std::string(name(backend)) + ": " + c.name);
            Desktop d(backend);
            // Through the portal, the helper's session sees only the portal on its bus.
            std::optional<PortalStandIn> portalOnly;
            if (c.chosen) {
                d.desktop.exportToProcess(); // as the login sets it: XDG_SESSION_TYPE=wayland and the rest
                if (backend == Backend::portal) {
                    portalOnly.emplace(d.desktop, std::vector<std::string>{}, true);
                    ::setenv("DBUS_SESSION_BUS_ADDRESS", portalOnly->busAddress().c_str(), 1);
                    setDesktopPortal(std::make_shared<PortalAccess>(PortalAccess::Options{}));
                }
                d.injector = std::dynamic_pointer_cast<QueuedInputInjector>(InputInjector::make());
                ASSERT_TRUE(d.injector);
                d.injector->setMapping(mapping);
            }
            const TestWindow& w = c.nativeWindow ? d.native : d.x;
            // The click comes in one burst, as the controller sends it.
            d.click(c.x, c.y);
            EXPECT_TRUE(logged(w, c.pressed)) << lines(w);
            EXPECT_TRUE(logged(w, "active 1")) << lines(w);
            d.send({text(c.typed)});
            EXPECT_TRUE(logged(w, std::string("text ") + c.typed)) << lines(w);
            if (portalOnly) {
                EXPECT_EQ(portalOnly->count("ask"), 1);
            }
            setDesktopPortal(nullptr);
        }
    }
}

// mutter typing with a German layout: characters on the third level (AltGr) and shifted ones,
// umlauts and ß come out as sent, and shortcuts keep their modifiers until their key is up, in a
// native window and in an X window alike.
TEST(WaylandInjection, AGermanLayoutTypesEveryLevelAndShortcutsStayShortcuts) {
    SKIP_WITHOUT_DESKTOP();
    for (Backend backend : {Backend::mutter, Backend::portal}) {
        SCOPED_TRACE(name(backend));
        Desktop d(backend, {.keyboardLayout = "de"});
        struct Case {
            const char* name;
            bool nativeWindow;
            double x, y;
            std::string typed;
        };
        for (const Case& c : {
                 // The X window first: a click on the native one raises it over the X window.
                 Case{"X window", false, 1100, 300, "\u00E4\u00F6\u00FC@\u20AC \u00C4\u00D6\u00DC\u00DF"},
                 Case{"native window", true, 300, 400, "\u00E4\u00F6\u00FC@\u20AC \u00C4\u00D6\u00DC\u00DF"},
                 Case{"letters where the layout moves them, and symbols on every level", true, 300, 400,
                      "zyZY{[]}\\|~<> QqEe!\"\u00A7$%&/()=?"},
             }) {
            SCOPED_TRACE(c.name);
            const TestWindow& w = c.nativeWindow ? d.native : d.x;
            d.click(c.x, c.y);
            ASSERT_TRUE(logged(w, "release 1 " + std::to_string(int(c.nativeWindow ? c.x : c.x - 1000)) + " " +
                                      std::to_string(int(c.nativeWindow ? c.y : c.y - 200))))
                << lines(w);
            const std::string before = w.last("text");
            d.send({text(c.typed)});
            EXPECT_TRUE(MutterDesktop::waitFor([&] { return w.last("text") == before + c.typed; }, 5))
                << "typed \"" << w.last("text").substr(before.size()) << "\"\n" << lines(w);
        }
        // Command is Control: Cmd+A, Cmd+C and Cmd+V, each as the controller sends it, the
        // modifier with the key and no key of its own.
        d.click(300, 400);
        const std::string before = d.native.last("text");
        struct Shortcut {
            std::uint16_t code;
            const char* logged;
        };
        for (const Shortcut& k : {Shortcut{0, "shortcut ctrl+a"}, Shortcut{8, "shortcut ctrl+c"}, Shortcut{9, "shortcut ctrl+v"}}) {
            d.send({key(k.code, true, HelperModifiers::command), key(k.code, false, HelperModifiers::command)});
            EXPECT_TRUE(logged(d.native, k.logged)) << k.logged << "\n" << lines(d.native);
        }
        // And with Command held as a key of its own, as a chord on the controller's keyboard.
        d.send({key(55, true), key(0, true, HelperModifiers::command), key(0, false, HelperModifiers::command), key(55, false)});
        EXPECT_TRUE(MutterDesktop::waitFor([&] {
            const auto all = d.native.log();
            return std::count(all.begin(), all.end(), "shortcut ctrl+a") == 2;
        })) << lines(d.native);
        // Held a second, the key repeats: as the shortcut still, never as its letter.
        d.send({key(0, true, HelperModifiers::command)});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        d.send({key(0, false, HelperModifiers::command)});
        EXPECT_TRUE(MutterDesktop::waitFor([&] {
            const auto all = d.native.log();
            return std::count(all.begin(), all.end(), "shortcut ctrl+a") > 3;
        })) << lines(d.native);
        EXPECT_EQ(d.native.last("text"), before) << "a shortcut typed its letter";
    }
}

TEST(WaylandInjection, KeysByCodeScrollAndDrag) {
    SKIP_WITHOUT_DESKTOP();
    for (Backend backend : {Backend::mutter, Backend::portal}) {
        SCOPED_TRACE(name(backend));
        Desktop d(backend);
        if (backend == Backend::mutter) {
            // Through a session of the injector's own, beside the one the test opened.
            d.injector = makeMutterInputInjector(ownMutterSessions({.busAddress = d.desktop.busAddress()}));
            d.injector->setMapping(mapping);
        }
        // A scroll reaches the window under it (the X window is above the native one until a click
        // raises that): 100 pixels down the page, then 50 to the right, in steps of 25.
        for (const Point at : {Point{500, 500}, Point{1100, 300}}) {
            for (int i = 0; i < 4; ++i) d.send({{HelperInputEvent::Scroll{0, 25, at.x, at.y}}});
            for (int i = 0; i < 2; ++i) d.send({{HelperInputEvent::Scroll{25, 0, at.x, at.y}}});
        }
        struct Scrolled {
            const TestWindow& window;
            double down, right; // as the window's toolkit counts
        };
        // Native windows take the pixels as they are; XWayland turns them into its own smooth wheel,
        // ten pixels to a click, of which GTK 3 takes the first event on each axis as its origin.
        for (const Scrolled& c : {Scrolled{d.native, 100, 50}, Scrolled{d.x, 7.5, 2.5}}) {
            double down = 0, right = 0;
            EXPECT_TRUE(MutterDesktop::waitFor([&] {
                down = right = 0;
                for (const auto& line : c.window.log()) {
                    double dx = 0, dy = 0;
                    if (std::sscanf(line.c_str(), "scroll %lf %lf", &dx, &dy) == 2) down += dy, right += dx;
                }
                return std::abs(down - c.down) < 0.01 && std::abs(right - c.right) < 0.01;
            })) << down << " " << right << "\n" << lines(c.window);
        }

        d.click(200, 200);
        ASSERT_TRUE(logged(d.native, "active 1")) << lines(d.native);
        // Return, Delete (BackSpace), the four arrows and F5, by the controller's key codes.
        struct Key {
            std::uint16_t code;
            const char* name;
        };
        for (const Key& k : {Key{36, "Return"}, Key{51, "BackSpace"}, Key{123, "Left"}, Key{124, "Right"},
                             Key{125, "Down"}, Key{126, "Up"}, Key{96, "F5"}}) {
            d.send({key(k.code, true), key(k.code, false)});
            EXPECT_TRUE(logged(d.native, std::string("key ") + k.name)) << k.name << "\n" << lines(d.native);
        }

        d.send({move(400, 300), press(400, 300, true), move(450, 320), move(520, 350), press(520, 350, false)});
        EXPECT_TRUE(logged(d.native, "press 1 400 300")) << lines(d.native);
        EXPECT_TRUE(logged(d.native, "motion 520 350")) << lines(d.native);
        EXPECT_TRUE(logged(d.native, "release 1 520 350")) << lines(d.native);

        if (backend == Backend::mutter) {
            // The injector's own session ends with it; the test's stays.
            EXPECT_EQ(remoteSessions(d.desktop), 2);
            d.injector.reset();
            EXPECT_TRUE(MutterDesktop::waitFor([&] { return remoteSessions(d.desktop) == 1; })) << remoteSessions(d.desktop);
        }
    }
}

} // namespace

TEST(WaylandInjection, TheNextSessionTakesOverWithoutLosingAnEvent) {
    SKIP_WITHOUT_DESKTOP();
    for (Backend backend : {Backend::mutter, Backend::portal}) {
        SCOPED_TRACE(name(backend));
        Desktop d(backend);
        d.click(300, 400);
        d.send({text("One")});
        ASSERT_TRUE(logged(d.native, "text One")) << lines(d.native);
        d.replaceSession();
        d.send({text("Two")});
        EXPECT_TRUE(logged(d.native, "text OneTwo")) << lines(d.native);
    }
}
