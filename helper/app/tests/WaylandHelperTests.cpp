// The helper as a GNOME Wayland login starts it: what it says about the screen, with and without
// a working screen cast. Input goes through the compositor there, never XTest: Accessibility is
// granted where mutter's remote-desktop input works.
#include "helper/app/tests/ProgramRun.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace veltrik;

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
