// The helper as a GNOME Wayland login starts it, the real executable on a private headless mutter
// with XWayland: what it says about the screen, with and without a working screen cast, and where
// its window comes up. Input goes through the compositor there, never XTest: Accessibility is
// granted where mutter's remote-desktop input works.
#include "helper/app/tests/AnnsSession.hpp"
#include "helper/app/tests/HelperProcess.hpp"
#include "helper/app/tests/ProgramRun.hpp"
#include "platform/secrets/tests/KeyringSession.hpp"
#include "platform/wayland/PipeWireScreenGrabber.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"

#include <gtest/gtest.h>

#include <QLibraryInfo>

#include <xcb/xcb.h>

#include <poll.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace veltrik;
using namespace veltrik::testing;
using veltrik::test::Child;

namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Asks the window manager to close an X window, as its close button would.
void closeWindow(const std::string& display, std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_intern_atom_reply_t* close = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 17, "_NET_CLOSE_WINDOW"), nullptr);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = close ? close->atom : xcb_atom_t(XCB_ATOM_NONE);
    message.data.data32[1] = 2; // from a pager: the user's own request
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    std::free(close);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // a round trip: sent
    xcb_disconnect(c);
}

struct WaylandHelper {
    MutterDesktop& desktop;
    std::filesystem::path home = desktop.runtimeDir() / "home";
    std::filesystem::path log = desktop.runtimeDir() / "helper.log";

    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        auto env = desktop.environment();
        for (const auto& e : {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                              "XDG_CONFIG_HOME=" + (home / "config").string()})
            env.push_back(e);
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    Child start(const std::vector<std::string>& prefix, const std::vector<std::string>& extra = {}) const {
        auto argv = prefix;
        for (const auto& a : {helperExecutable(), std::string("--log")}) argv.push_back(a);
        return Child(argv, environment(extra), {}, log.string());
    }
};

// A copy of Qt's platform plugins without the Wayland ones, for a machine without qt6-wayland.
std::filesystem::path pluginsWithoutWayland(const std::filesystem::path& into) {
    const std::filesystem::path installed = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms";
    std::filesystem::create_directories(into);
    for (const auto& entry : std::filesystem::directory_iterator(installed))
        if (entry.path().filename().string().find("wayland") == std::string::npos)
            std::filesystem::copy_file(entry.path(), into / entry.path().filename());
    return installed;
}

// Only WAYLAND_DISPLAY set, with and without Qt's Wayland plugin, and both displays set as GNOME
// sets them: the helper never aborts, its window comes up where Qt can show it, and where it
// cannot the helper runs headless and says so in one line.
TEST(WaylandHelper, StartsWithItsWindowWhereQtCanShowItElseHeadlessSayingSo) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    enum class Window { wayland, x, none };
    struct Case {
        const char* name;
        bool x, waylandPlugin;
        Window window;
        std::vector<std::string> environment = {};
        std::string headless = "Qt could not open the Wayland display wayland-0 (which needs Qt's Wayland plugin, "
                               "qt6-wayland); the helper runs headless, without its window.";
    };
    for (const Case& c :
         {Case{"Wayland only", false, true, Window::wayland}, Case{"both, as GNOME sets them", true, true, Window::x},
          Case{"Wayland only, no Wayland plugin", false, false, Window::none},
          // Set for every program by some users; only the Wayland display is there.
          Case{"Wayland only, QT_QPA_PLATFORM=xcb", false, true, Window::none, {"QT_QPA_PLATFORM=xcb"},
               "Qt could not open the platform QT_QPA_PLATFORM names (xcb), which needs an X display, and DISPLAY is "
               "not set; the helper runs headless, without its window."},
          Case{"both, QT_QPA_PLATFORM=wayland", true, true, Window::wayland, {"QT_QPA_PLATFORM=wayland"}}}) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop;
        WaylandHelper h{desktop};
        std::vector<std::string> prefix;
        if (!c.waylandPlugin) {
            const auto installed = pluginsWithoutWayland(desktop.runtimeDir() / "platforms");
            // In a mount namespace of the helper's own, so that nothing else loses the plugin.
            prefix = {"unshare", "-m", "sh", "-c", "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh",
                      (desktop.runtimeDir() / "platforms").string(), installed.string()};
        }
        if (!c.x) prefix.insert(prefix.end(), {"env", "-u", "DISPLAY", "-u", "XAUTHORITY"});
        auto extra = c.environment;
        extra.push_back("WAYLAND_DEBUG=client");
        auto helper = h.start(prefix, extra);
        const auto said = [&] { return readText(h.log); };
        ASSERT_TRUE(MutterDesktop::waitFor([&] { return said().find("Listening on port") != std::string::npos; }, 30))
            << said();
        const bool onWayland = MutterDesktop::waitFor(
            [&] { return said().find("set_title(\"Quorvantel Helper\")") != std::string::npos; }, c.window == Window::wayland ? 10 : 2);
        EXPECT_EQ(onWayland, c.window == Window::wayland);
        bool onX = false;
        if (c.x) {
            desktop.exportToProcess();
            auto windows = makeEwmhWindowSystem(desktop.x11Display());
            onX = MutterDesktop::waitFor([&] {
                for (const auto& w : windows->windows())
                    if (w.pid == helper.pid()) return true;
                return false;
            }, 10);
        }
        EXPECT_EQ(onX, c.window == Window::x);
        EXPECT_EQ(said().find(c.headless) != std::string::npos, c.window == Window::none) << said();
        EXPECT_TRUE(helper.running());
        ::kill(helper.pid(), SIGTERM);
        EXPECT_EQ(helper.wait(), 0) << said();
        EXPECT_EQ(said().find("Aborted"), std::string::npos);
    }
}

// GNOME names both displays. Shown again (a pair request from the command line here), the window
// must come to the front over the window in focus, which mutter lets an X window ask for and a
// native Wayland one not.
TEST(WaylandHelper, OnGnomeTheWindowShownAgainComesToTheFront) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    desktop.exportToProcess();
    auto other = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk3, .rgb = 0xCC9933, .left = 300, .top = 200});
    auto windows = makeEwmhWindowSystem(desktop.x11Display());
    const auto otherWindow = windows->windows().front().id;
    WaylandHelper h{desktop};
    auto helper = h.start({});
    // Nothing paired: the window shows at start and takes the focus.
    ASSERT_TRUE(MutterDesktop::waitFor([&] { return other.last("active") == "0"; }, 15)) << readText(h.log);
    windows->activate(otherWindow);
    ASSERT_TRUE(MutterDesktop::waitFor([&] { return other.last("active") == "1"; }, 5));
    EnvironmentChanges environment;
    for (const auto& e : h.environment()) environment[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    EXPECT_EQ(runProgram({helperExecutable(), "--pair", "5"}, environment).status, 0);
    EXPECT_TRUE(MutterDesktop::waitFor([&] { return other.last("active") == "0"; }, 5)) << readText(h.log);
}

// The compositor ends under a helper whose window is on it: Qt would end the process at once; the
// helper quits the ordinary way, as when the X display goes, and says so last.
TEST(WaylandHelper, TheCompositorEndingEndsTheHelperInOrder) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    WaylandHelper h{desktop};
    auto helper = h.start({"env", "-u", "DISPLAY", "-u", "XAUTHORITY"}, {"QT_QPA_PLATFORM=wayland", "WAYLAND_DEBUG=client"});
    const auto said = [&] { return readText(h.log); };
    // Started, and its window up on mutter.
    ASSERT_TRUE(MutterDesktop::waitFor(
        [&] {
            const auto text = said();
            return text.find("Listening on port") != std::string::npos &&
                   text.find("set_title(\"Quorvantel Helper\")") != std::string::npos;
        },
        30))
        << said();
    desktop.stop(desktop.compositor());
    EXPECT_EQ(helper.wait(), 1) << said();
    EXPECT_NE(said().find("Lost the Wayland display " + desktop.waylandDisplay() + "; the helper has stopped.\n"),
              std::string::npos)
        << said();
}

} // namespace

// While a controller works in another program, the window shown again (a pair request from the
// command line here) comes in front of that program without taking the keyboard from it on
// XWayland, over X and native programs alike, also when the user had closed it (minimised) before;
// a native Wayland window stays behind, the program keeping the keyboard. Seen in the picture
// mutter casts, where the program fills the monitor.
TEST(WaylandHelper, WhileAControllerWorksTheWindowShownComesForwardWithoutTheFocus) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        bool x; // DISPLAY set, as GNOME sets it: the window is on XWayland
        TestWindow::Toolkit other;
        bool closed = false; // the user closed the window before (it minimises: no tray here)
        // Whether it comes forward: GNOME lets no native Wayland window raise itself, and mutter
        // gives no activation to a window the user has not used last.
        bool forward = true;
    };
    for (const Case& c : {Case{"on XWayland, over an X program", true, TestWindow::Toolkit::gtk3},
                          Case{"on XWayland, closed before, over an X program", true, TestWindow::Toolkit::gtk3, true},
                          Case{"on XWayland, closed before, over a native program", true, TestWindow::Toolkit::gtk4, true},
                          Case{"on XWayland, over a native program", true, TestWindow::Toolkit::gtk4},
                          Case{"native, over a native program", false, TestWindow::Toolkit::gtk4, false, false}}) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop;
        desktop.exportToProcess();
        constexpr std::uint32_t otherColour = 0xCC9933;
        auto other = desktop.openWindow({.toolkit = c.other, .rgb = otherColour, .maximize = true});
        // Whether the picture shows anything but the program, which fills the monitor: the window
        // is in front then. Each look takes a screen cast of its own (one kept open may go on
        // giving the picture it had).
        const auto windowShown = [&] {
            auto screen = openPipeWireScreenGrabber();
            for (int i = 0; i < 10; ++i) {
                pollfd p{screen->fileDescriptor(), POLLIN, 0};
                ::poll(&p, 1, 20);
                screen->processEvents();
            }
            const ScreenImage image = screen->grab();
            for (int y = 10; y < image.height; y += 20)
                for (int x = 10; x < image.width; x += 20) {
                    std::uint32_t bgrx = 0;
                    std::memcpy(&bgrx, image.data + std::size_t(y) * std::size_t(image.stride) + std::size_t(x) * 4, 4);
                    if ((bgrx & 0xFFFFFF) != otherColour) return true;
                }
            return false;
        };
        const auto shows = [&](bool window, double seconds) {
            return MutterDesktop::waitFor([&] { return windowShown() == window; }, seconds);
        };
        WaylandHelper h{desktop};
        auto helper = h.start(c.x ? std::vector<std::string>{} : std::vector<std::string>{"env", "-u", "DISPLAY", "-u", "XAUTHORITY"});
        const auto codeFile = h.home / "data" / "VeltrikHelper" / "pairing-code.txt";
        ASSERT_TRUE(MutterDesktop::waitFor([&] { return hasCode(readText(codeFile)); }, 30)) << readText(h.log);
        ASSERT_TRUE(shows(true, 15)) << "the window with the code is shown";
        const auto paired = pairAsAnn(47800, readText(codeFile).substr(0, 6));
        ASSERT_TRUE(paired);
        AnnsSession session(47800, *paired);
        ASSERT_TRUE(MutterDesktop::waitFor([&] { return session.hello().has_value(); }, 30)) << readText(h.log);
        // The controller taps the program (again while mutter has not raised it yet): it has the
        // focus and is in front.
        ASSERT_TRUE(MutterDesktop::waitFor([&] {
            session.tap({1880, 1040});
            return shows(false, 2);
        }, 20));
        ASSERT_TRUE(MutterDesktop::waitFor([&] { return other.last("active") == "1"; }, 10)) << readText(h.log);

        if (c.closed) {
            auto windows = makeEwmhWindowSystem(desktop.x11Display());
            std::uint32_t window = 0;
            for (const auto& w : windows->windows())
                if (w.pid == helper.pid()) window = w.id;
            ASSERT_NE(window, 0u);
            closeWindow(desktop.x11Display(), window);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }

        EnvironmentChanges environment;
        for (const auto& e : h.environment()) environment[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
        if (!c.x) environment["DISPLAY"] = std::nullopt;
        EXPECT_EQ(runProgram({helperExecutable(), "--pair", "5"}, environment).status, 0);
        EXPECT_EQ(shows(true, 5), c.forward) << readText(h.log);
        EXPECT_EQ(other.last("active"), "1") << "the program keeps the keyboard";
        ::kill(helper.pid(), SIGTERM);
        EXPECT_EQ(helper.wait(), 0) << readText(h.log);
    }
}

TEST(WaylandHelper, ScreenRecordingIsGrantedOnlyWhenTheScreenCastWorksAndOtherwiseSaysWhy) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        MutterDesktopOptions desktop;
        const char* permissions; // the status file's line
        const char* says;        // the one line, or ""
        bool portalOnly = false; // the helper's bus has no mutter, only the desktop portal
    };
    const Case cases[] = {
        {"mutter with PipeWire", {}, "screenRecording true accessibility true captureFailed false", ""},
        {"mutter without PipeWire", {.pipewire = false}, "screenRecording false accessibility false captureFailed false",
         "Permissions This is a Wayland session: capturing its screen needs PipeWire running beside GNOME's screen "
         "cast, and no picture came ("},
        {"a bus without mutter", {.mutter = false}, "screenRecording false accessibility false captureFailed false",
         "Permissions This is a Wayland session: capturing its screen needs GNOME's screen cast (mutter) or the "
         "desktop portal, and neither is on the session bus.\n"},
        // Not granted before the desktop's dialog has been answered, and nothing has failed yet:
        // the desktop asks when a controller connects.
        {"only the desktop portal", {}, "screenRecording false accessibility false captureFailed false", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop(c.desktop);
        const auto home = desktop.runtimeDir() / "home";
        std::filesystem::create_directories(home);
        // The namespace is the test's own: nothing else listens on this port in it.
        std::optional<PortalStandIn> portal;
        std::vector<std::string> environment = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                                "XDG_CONFIG_HOME=" + (home / "config").string()};
        if (c.portalOnly) {
            portal.emplace(desktop, std::vector<std::string>{}, true);
            environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + portal->busAddress());
        }
        desktop.spawn({veltrik::testing::helperExecutable(), "--port", "47800", "--log"}, environment, "helper.log");
        const auto status = home / "data" / "VeltrikHelper" / "status.txt";
        EXPECT_TRUE(MutterDesktop::waitFor(
            [&] { return readText(status).find("\n" + std::string(c.permissions)) != std::string::npos; }, 30))
            << readText(status) << desktop.childLog("helper.log");
        // Two more permission refreshes say nothing new.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const std::string log = desktop.childLog("helper.log");
        if (*c.says) EXPECT_EQ(occurrences(log, c.says), 1u) << log;
        else EXPECT_EQ(log.find("This is a Wayland session"), std::string::npos) << log;
        if (portal) {
            EXPECT_EQ(portal->count("ask"), 0) << "asked with nobody to share with";
        }
    }
}
