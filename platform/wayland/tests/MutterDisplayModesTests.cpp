// mutter's display configuration on a real headless mutter, read back by gdbus as another client.
#include "platform/wayland/MutterDisplayModes.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>

namespace veltrik {
namespace {

// The primary logical monitor's scale as `gdbus` reads it; 0 when it cannot be read.
double monitorScale(const MutterDesktop& desktop) {
    const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + desktop.busAddress() +
                                "' gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path "
                                "/org/gnome/Mutter/DisplayConfig --method "
                                "org.gnome.Mutter.DisplayConfig.GetCurrentState 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const auto n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        ::pclose(p);
    }
    // Logical monitors are (x, y, scale, uint32 transform, primary, ...).
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(\(-?\d+, -?\d+, ([0-9.]+), uint32 \d+, true,)"))) return 0;
    return std::stod(m[1]);
}

const BigUIMode* find(const std::vector<BigUIMode>& modes, int width, int height) {
    for (const auto& m : modes)
        if (m.width == width && m.height == height) return &m;
    return nullptr;
}

TEST(MutterDisplayModes, ListsEachModeAtEachScaleWithThePreferredModeAsBackingSize) {
    SKIP_WITHOUT_DESKTOP();
    struct Case {
        int width, height;
        // The larger-looking modes mutter offers: the one mode at scale 2 where the monitor is big
        // enough for it, none on a small one.
        std::vector<std::pair<int, int>> hiDPI;
    };
    for (const Case& c : {Case{1920, 1080, {{960, 540}}}, Case{1280, 720, {}}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        MutterDesktop desktop({.monitors = {std::to_string(c.width) + "x" + std::to_string(c.height)}});
        MutterDisplayModes modes(desktop.busAddress());
        EXPECT_TRUE(modes.available());
        const auto display = modes.mainDisplay();
        ASSERT_TRUE(display);
        const auto current = modes.currentMode(*display);
        ASSERT_TRUE(current);
        EXPECT_EQ(*current, (BigUIMode{current->id, c.width, c.height, c.width, c.height, true, current->refresh}));
        EXPECT_NEAR(current->refresh, 60, 0.5);
        EXPECT_GT(current->id, 0);
        EXPECT_EQ(modes.bounds(*display), (Size{double(c.width), double(c.height)}));
        std::vector<std::pair<int, int>> hiDPI;
        for (const auto& m : modes.allModes(*display)) {
            EXPECT_EQ(m.pixelWidth, c.width);
            EXPECT_EQ(m.pixelHeight, c.height);
            if (m.isHiDPI()) hiDPI.emplace_back(m.width, m.height);
        }
        EXPECT_EQ(hiDPI, c.hiDPI);
        // The same numbers in another client: the record file keeps them across runs.
        MutterDisplayModes again(desktop.busAddress());
        EXPECT_EQ(again.mainDisplay(), display);
        EXPECT_EQ(again.currentMode(*display), current);
        // A display that is not one gives nothing.
        EXPECT_FALSE(modes.currentMode(*display + 1));
        EXPECT_TRUE(modes.allModes(*display + 1).empty());
    }
}

TEST(MutterDisplayModes, SwitchesTheMonitorAndBackAndReportsEveryChange) {
    SKIP_WITHOUT_DESKTOP();
    // The other monitors of the layout keep their place and mode.
    for (const std::vector<std::string>& monitors :
         {std::vector<std::string>{"1920x1080"}, std::vector<std::string>{"1920x1080", "1280x720"}}) {
        SCOPED_TRACE(std::to_string(monitors.size()) + " monitors");
        MutterDesktop desktop({.monitors = monitors});
        MutterDisplayModes modes(desktop.busAddress());
        std::atomic<int> notices{0};
        modes.watch([&] { ++notices; });
        const auto display = *modes.mainDisplay();
        const auto native = *modes.currentMode(display);
        const auto all = modes.allModes(display);
        const auto* large = find(all, 960, 540);
        ASSERT_TRUE(large);

        ASSERT_TRUE(modes.setMode(*large, display));
        EXPECT_EQ(modes.currentMode(display), *large);
        EXPECT_EQ(modes.bounds(display), (Size{960, 540}));
        EXPECT_EQ(monitorScale(desktop), 2.0);
        EXPECT_TRUE(MutterDesktop::waitFor([&] { return notices > 0; }));

        const int before = notices;
        ASSERT_TRUE(modes.setMode(native, display));
        EXPECT_EQ(modes.currentMode(display), native);
        EXPECT_EQ(monitorScale(desktop), 1.0);
        EXPECT_TRUE(MutterDesktop::waitFor([&] { return notices > before; }));

        // A mode the display does not offer is refused without touching it.
        BigUIMode bogus = native;
        bogus.id ^= 0x1234;
        EXPECT_FALSE(modes.setMode(bogus, display));
        EXPECT_FALSE(modes.setMode(native, display + 1));
        EXPECT_EQ(modes.currentMode(display), native);
    }
}

TEST(MutterDisplayModes, GivesNothingWithoutMutterOrAfterItWentAway) {
    SKIP_WITHOUT_DESKTOP();
    {
        MutterDesktop bare({.mutter = false, .pipewire = false});
        MutterDisplayModes modes(bare.busAddress());
        EXPECT_FALSE(modes.available());
        EXPECT_FALSE(modes.mainDisplay());
        EXPECT_TRUE(modes.allModes(1).empty());
        EXPECT_FALSE(modes.setMode(BigUIMode{1, 1, 1, 1, 1, true, 0}, 1));
        modes.watch([] {});
    }
    std::string address;
    auto desktop = std::make_unique<MutterDesktop>();
    address = desktop->busAddress();
    MutterDisplayModes modes(address);
    modes.watch([] {});
    ASSERT_TRUE(modes.mainDisplay());
    desktop.reset();
    EXPECT_FALSE(modes.mainDisplay());
    EXPECT_FALSE(modes.currentMode(1));
}

} // namespace
} // namespace veltrik
