// The helper as a GNOME Wayland login starts it, the real executable on a private headless mutter
// with XWayland: what it says about the screen, with and without a working screen cast, and where
// its window comes up. Input goes through the compositor there, never XTest: Accessibility is
// granted where mutter's remote-desktop input works.
#include "helper/app/tests/ProgramRun.hpp"
#include "platform/secrets/tests/KeyringSession.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"
#include "platform/x11/WindowSystem.hpp"

#include <gtest/gtest.h>

#include <QLibraryInfo>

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
    };
    const std::string headless = "Qt could not open the Wayland display wayland-0 (which needs Qt's Wayland plugin, "
                                 "qt6-wayland); the helper runs headless, without its window.";
    for (const Case& c : {Case{"Wayland only", false, true, Window::wayland},
                          Case{"both, as GNOME sets them", true, true, Window::x},
                          Case{"Wayland only, no Wayland plugin", false, false, Window::none}}) {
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
        auto helper = h.start(prefix, {"WAYLAND_DEBUG=client"});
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
        EXPECT_EQ(said().find(headless) != std::string::npos, c.window == Window::none) << said();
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
