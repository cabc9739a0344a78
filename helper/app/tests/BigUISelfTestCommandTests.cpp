// "--bigui-selftest" as users run it: the real executable against a display that switches modes.
#include "helper/app/tests/ProgramRun.hpp"
#include "platform/wayland/MutterDisplayModes.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/x11/XRandRDisplayModes.hpp"
#include "platform/x11/testing/XorgDummyServer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

using namespace veltrik;
using namespace veltrik::testing;

TEST(BigUISelfTestCommand, SwitchesToLargeAndBackAndSaysSo) {
    VELTRIK_XORG_OR_SKIP(xorg);
    XRandRDisplayModes modes(xorg->display());
    const auto display = modes.mainDisplay();
    ASSERT_TRUE(display);
    const auto native = modes.currentMode(*display);
    ASSERT_TRUE(native);
    const std::string id = std::to_string(native->id);
    const auto data = std::filesystem::temp_directory_path() / ("veltrik-selftest-" + std::to_string(::getpid()));

    const auto result = runProgram({helperExecutable(), "--bigui-selftest"},
                                   {{"DISPLAY", xorg->display()}, {"XDG_DATA_HOME", data.string()}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "before 1920x1200 px 1920x1200 id " + id +
                              "\n"
                              "level 1 -> 1680x1050 px 1920x1200\n"
                              "level 2 -> 1440x900 px 1920x1200\n"
                              "applied true: now 1680x1050 bounds (1680.0, 1050.0)\n"
                              "restored true: now 1920x1200 id " +
                              id + "\n");
    EXPECT_EQ(modes.currentMode(*display), native);
    // The record it kept while switching is gone again.
    EXPECT_FALSE(std::filesystem::exists(data / "VeltrikHelper" / "bigui-original.json"));
    std::filesystem::remove_all(data);
}

TEST(BigUISelfTestCommand, WithoutADisplayModeItSaysNoModeAndFails) {
    const auto bus = std::filesystem::temp_directory_path() / ("veltrik-no-bus-" + std::to_string(::getpid()));
    for (const EnvironmentChanges& environment :
         {EnvironmentChanges{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
          EnvironmentChanges{{"DISPLAY", ":9876"}, {"WAYLAND_DISPLAY", std::nullopt}},
          // A Wayland session whose bus has no mutter (another compositor, or none yet).
          EnvironmentChanges{{"DISPLAY", ":9876"},
                             {"WAYLAND_DISPLAY", "wayland-9876"},
                             {"XDG_SESSION_TYPE", "wayland"},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string()}}}) {
        const auto result = runProgram({helperExecutable(), "--bigui-selftest"}, environment);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "no mode\n");
    }
}

// On GNOME's Wayland session DISPLAY names XWayland, whose RandR takes a mode and tells of it
// without the monitor ever changing: the switch must go through mutter and be seen there.
TEST(BigUISelfTestCommand, OnGnomeWaylandSwitchesTheMonitorItself) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        int width, height;
        std::string levels, applied; // what it says between the before and restored lines
        std::set<std::pair<long, long>> seen;
    };
    for (const Case& c :
         {Case{1920, 1080,
               "level 1 -> 960x540 px 1920x1080\nlevel 2 -> 960x540 px 1920x1080\n",
               "applied true: now 960x540 bounds (960.0, 540.0)\n", {{1920, 1080}, {960, 540}}},
          // Too small for scale 2 (mutter keeps 800x480 logical pixels): no mode fits.
          Case{1280, 720, "level 1 -> none\nlevel 2 -> none\n", "", {{1280, 720}}}}) {
        SCOPED_TRACE(std::to_string(c.width));
        MutterDesktop desktop({.monitors = {std::to_string(c.width) + "x" + std::to_string(c.height)}});
        MutterDisplayModes monitor(desktop.busAddress());
        const auto display = monitor.mainDisplay();
        ASSERT_TRUE(display);
        const auto native = monitor.currentMode(*display);
        ASSERT_TRUE(native);
        const std::string id = std::to_string(native->id);
        EnvironmentChanges environment;
        for (const auto& entry : desktop.environment())
            environment[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        const auto data = desktop.runtimeDir() / "data";
        environment["XDG_DATA_HOME"] = data.string();

        // What mutter shows while the self-test runs, read by a client of its own.
        std::atomic<bool> done{false};
        std::set<std::pair<long, long>> seen;
        std::thread watcher([&] {
            MutterDisplayModes reader(desktop.busAddress());
            while (!done) {
                if (const auto m = reader.currentMode(*display)) seen.insert({m->width, m->height});
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto result = runProgram({helperExecutable(), "--bigui-selftest"}, environment);
        done = true;
        watcher.join();
        EXPECT_EQ(result.status, 0) << result.err;
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        EXPECT_EQ(result.out, "before " + size + " px " + size + " id " + id + "\n" + c.levels + c.applied +
                                  (c.applied.empty() ? "" : "restored true: now " + size + " id " + id + "\n"));
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(monitor.currentMode(*display), native);
        EXPECT_FALSE(std::filesystem::exists(data / "VeltrikHelper" / "bigui-original.json"));
    }
}
