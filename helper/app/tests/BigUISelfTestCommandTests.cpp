// "--bigui-selftest" as users run it: the real executable against a display that switches modes.
#include "helper/app/tests/ProgramRun.hpp"
#include "platform/x11/XRandRDisplayModes.hpp"
#include "platform/x11/testing/XorgDummyServer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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
    for (const std::optional<std::string>& display : {std::optional<std::string>(), std::optional<std::string>(":9876")}) {
        const auto result = runProgram({helperExecutable(), "--bigui-selftest"}, {{"DISPLAY", display}});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "no mode\n");
    }
}
