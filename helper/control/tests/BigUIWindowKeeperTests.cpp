#include "helper/control/BigUIWindowKeeper.hpp"
#include "platform/windows/MemoryWindowSystem.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace veltrik;

TEST(BigUIWindowKeeper, FittedKeepsTheSizeWhereItFitsAndMovesAsLittleAsItTakes) {
    const Rect area{{0, 25}, {1680, 1025}};
    struct Case {
        Rect frame, expected;
    } cases[] = {
        {{{1320, 300}, {600, 400}}, {{1080, 300}, {600, 400}}},   // past the right edge
        {{{1700, 1100}, {200, 100}}, {{1480, 950}, {200, 100}}},  // wholly outside, bottom right
        {{{-50, 0}, {300, 200}}, {{0, 25}, {300, 200}}},          // past the left edge and the panel
        {{{60, 40}, {1800, 1100}}, {{0, 25}, {1680, 1025}}},      // larger than the area
        {{{100, 100}, {1800, 300}}, {{0, 100}, {1680, 300}}},     // too wide only
        {{{100, 100}, {300, 200}}, {{100, 100}, {300, 200}}},     // fits: stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BigUIWindowKeeper::fitted(c.frame, area), c.expected) << c.frame.minX() << "," << c.frame.minY();
        EXPECT_TRUE(BigUIWindowKeeper::fits(BigUIWindowKeeper::fitted(c.frame, area), area));
    }
    EXPECT_FALSE(BigUIWindowKeeper::fits({{1320, 300}, {600, 400}}, area));
    EXPECT_TRUE(BigUIWindowKeeper::fits(area, area));
}

TEST(BigUIWindowKeeper, MovesOnlyNormalWindowsThatNoLongerFitAndPutsThemBack) {
    auto desktop = std::make_shared<MemoryWindowSystem>();
    const auto add = [&](std::uint32_t id, Rect frame, int layer = 0, bool maximized = false) {
        MemoryWindowSystem::Window w;
        w.entry = {id, 100, layer, std::nullopt, frame, maximized};
        w.frame = frame;
        desktop->stack.push_back(w);
    };
    add(1, {{1320, 300}, {600, 400}});           // at the right edge of 1920 x 1200
    add(2, {{100, 100}, {300, 200}});            // fits
    add(3, {{0, 0}, {1920, 30}}, 1);             // a dock: the window manager's business
    add(4, {{0, 0}, {1920, 1200}}, 0, true);     // maximized: sized by the window manager
    desktop->screenList = {{{{0, 0}, {1920, 1200}}, {{0, 0}, {1920, 1200}}}};
    BigUIWindowKeeper keeper(desktop);

    keeper.beforeSwitch();
    desktop->screenList = {{{{0, 0}, {1680, 1050}}, {{0, 0}, {1680, 1050}}}};
    keeper.afterSwitch({1680, 1050});
    keeper.settle();
    EXPECT_EQ(desktop->frame(1), (Rect{{1080, 300}, {600, 400}}));
    ASSERT_EQ(desktop->writes.size(), 1u);
    EXPECT_EQ(desktop->writes[0].window, 1u);
    EXPECT_EQ(keeper.moved().size(), 1u);

    // Larger keeps the frame to go back to from Normal, not the one of Large.
    keeper.beforeSwitch();
    desktop->screenList = {{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 900}}}};
    keeper.afterSwitch({1440, 900});
    keeper.settle();
    EXPECT_EQ(desktop->frame(1), (Rect{{840, 300}, {600, 400}}));

    desktop->writes.clear();
    desktop->screenList = {{{{0, 0}, {1920, 1200}}, {{0, 0}, {1920, 1200}}}};
    keeper.afterRestore({1920, 1200});
    keeper.settle();
    EXPECT_EQ(desktop->frame(1), (Rect{{1320, 300}, {600, 400}}));
    EXPECT_EQ(desktop->frame(2), (Rect{{100, 100}, {300, 200}}));
    EXPECT_TRUE(keeper.moved().empty());

    // After a switch made by another program nothing is put back.
    keeper.beforeSwitch();
    desktop->screenList = {{{{0, 0}, {1680, 1050}}, {{0, 0}, {1680, 1050}}}};
    keeper.afterSwitch({1680, 1050});
    keeper.settle();
    ASSERT_EQ(keeper.moved().size(), 1u);
    keeper.forget();
    keeper.settle();
    desktop->writes.clear();
    keeper.afterRestore({1920, 1200});
    keeper.settle();
    EXPECT_TRUE(desktop->writes.empty());
}

TEST(BigUIWindowKeeper, LeavesTheWindowsOfOtherScreensAlone) {
    auto desktop = std::make_shared<MemoryWindowSystem>();
    const auto add = [&](std::uint32_t id, Rect frame) {
        MemoryWindowSystem::Window w;
        w.entry = {id, 100, 0, std::nullopt, frame};
        w.frame = frame;
        desktop->stack.push_back(w);
    };
    add(1, {{2000, 100}, {600, 400}});  // on the second screen, right of the main one
    add(2, {{1500, 100}, {600, 400}});  // mostly on the main screen
    add(3, {{5000, 100}, {600, 400}});  // on no screen at all
    const Rect second{{1920, 0}, {1280, 1024}};
    desktop->screenList = {{{{0, 0}, {1920, 1200}}, {{0, 0}, {1920, 1200}}}, {second, second}};
    BigUIWindowKeeper keeper(desktop);
    keeper.beforeSwitch();
    desktop->screenList = {{{{0, 0}, {1680, 1050}}, {{0, 0}, {1680, 1050}}}, {second, second}};
    keeper.afterSwitch({1680, 1050});
    keeper.settle();
    EXPECT_EQ(desktop->frame(1), (Rect{{2000, 100}, {600, 400}}));
    EXPECT_EQ(desktop->frame(2), (Rect{{1080, 100}, {600, 400}}));
    EXPECT_EQ(desktop->frame(3), (Rect{{1080, 100}, {600, 400}}));
    EXPECT_EQ(keeper.moved().size(), 2u);
}

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

// A window manager that never follows (a window that will not move) keeps a pass waiting for
// seconds: the switch and the restore that ask for passes never wait for them, and a restore ends
// the pass of the switch before it.
TEST(BigUIWindowKeeper, TheWaitingIsOffTheCallersThreadAndANewRequestEndsIt) {
    auto desktop = std::make_shared<MemoryWindowSystem>();
    MemoryWindowSystem::Window stuck;
    stuck.entry = {1, 100, 0, std::nullopt, Rect{{1320, 300}, {600, 400}}, false};
    stuck.frame = Rect{{1320, 300}, {600, 400}};
    stuck.ignoresWrites = true;
    desktop->stack.push_back(stuck);
    desktop->screenList = {{{{0, 0}, {1920, 1200}}, {{0, 0}, {1920, 1200}}}};
    BigUIWindowKeeper keeper(desktop);
    keeper.beforeSwitch();
    desktop->screenList = {{{{0, 0}, {1680, 1050}}, {{0, 0}, {1680, 1050}}}};
    const auto asked = std::chrono::steady_clock::now();
    keeper.afterSwitch({1680, 1050});
    EXPECT_LT(secondsSince(asked), 1.0) << "the switch waited for the window manager";
    // The pass is at it now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The desktop is the keeper's alone while a pass runs: the screen stays as it was, so the
    // restore's pass also waits out its bound.
    const auto restored = std::chrono::steady_clock::now();
    keeper.afterRestore({1920, 1200});
    const double restoreCall = secondsSince(restored);
    EXPECT_LT(restoreCall, 1.0) << "the restore waited for the window manager";
    std::promise<void> settled;
    keeper.whenSettled([&] { settled.set_value(); });
    ASSERT_EQ(settled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The switch's pass ended at the restore; the restore's own pass gave up after its bound.
    EXPECT_LT(secondsSince(restored), BigUIWindowKeeper::settleSeconds + 1.5);
    EXPECT_TRUE(keeper.moved().empty());
    std::cout << "restore call " << restoreCall << " s, settled after " << secondsSince(restored) << " s\n";
}
