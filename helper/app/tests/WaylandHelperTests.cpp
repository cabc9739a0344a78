// The helper as a GNOME Wayland login starts it: what it says about the screen, with and without
// a working screen cast. Input goes through the compositor there, never XTest: Accessibility is
// granted where mutter's remote-desktop input works.
#include "helper/app/tests/ProgramRun.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"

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
    };
    const Case cases[] = {
        {"mutter with PipeWire", {}, "screenRecording true accessibility true captureFailed false", ""},
        {"mutter without PipeWire", {.pipewire = false}, "screenRecording false accessibility false captureFailed false",
         "Permissions This is a Wayland session: capturing its screen needs PipeWire running beside GNOME's screen "
         "cast, and no picture came ("},
        {"a bus without mutter", {.mutter = false}, "screenRecording false accessibility false captureFailed false",
         "Permissions This is a Wayland session: capturing its screen needs GNOME's screen-cast service (mutter) on "
         "the session bus, and there is none.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop(c.desktop);
        const auto home = desktop.runtimeDir() / "home";
        std::filesystem::create_directories(home);
        // The namespace is the test's own: nothing else listens on this port in it.
        desktop.spawn({veltrik::testing::helperExecutable(), "--port", "47800", "--log"},
                      {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                       "XDG_CONFIG_HOME=" + (home / "config").string()},
                      "helper.log");
        const auto status = home / "data" / "VeltrikHelper" / "status.txt";
        EXPECT_TRUE(MutterDesktop::waitFor(
            [&] { return readText(status).find("\n" + std::string(c.permissions)) != std::string::npos; }, 30))
            << readText(status) << desktop.childLog("helper.log");
        // Two more permission refreshes say nothing new.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const std::string log = desktop.childLog("helper.log");
        if (*c.says) EXPECT_EQ(occurrences(log, c.says), 1u) << log;
        else EXPECT_EQ(log.find("This is a Wayland session"), std::string::npos) << log;
    }
}
