// Big UI against real displays that switch modes, read back from a second client: Xorg with the
// dummy driver through XRandR, and a headless mutter through its display configuration.
#include "helper/control/tests/XorgBigUI.hpp"
#include "platform/wayland/MutterDisplayModes.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/x11/testing/TestDesktop.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

BigUIEngine::Result ask(BigUIEngine& bigUI, std::uint8_t level) {
    auto answer = std::make_shared<std::promise<BigUIEngine::Result>>();
    auto future = answer->get_future();
    bigUI.request(level, "Test iPad", [answer](std::uint8_t l, std::string note, bool changed) {
        answer->set_value({l, std::move(note), changed});
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return {};
    }
    return future.get();
}

} // namespace

TEST(BigUIOnXorg, LevelOneSwitchesTheCrtcAndNormalPutsTheRecordedModeBack) {
    VELTRIK_XORG_OR_SKIP(xorg);
    XorgBigUI x(xorg->display());
    const auto native = x.mode();
    ASSERT_TRUE(native);
    ASSERT_EQ(native->width, 1920);

    EXPECT_EQ(ask(*x.bigUI, 1), (BigUIEngine::Result{1, "Looks like 1680 \u00D7 1050", true}));
    const auto large = x.mode();
    ASSERT_TRUE(large);
    EXPECT_EQ(large->width, 1680);
    EXPECT_EQ(large->height, 1050);
    EXPECT_EQ(x.watcher->bounds(*x.watcher->mainDisplay()), (Size{1680, 1050}));
    const auto record = BigUIRecord::read(x.folder.path());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->displayID, *x.watcher->mainDisplay());
    EXPECT_EQ(record->modeID, native->id);

    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(ask(*x.bigUI, 0), (BigUIEngine::Result{0, "Normal size", true}));
    EXPECT_EQ(x.mode(), native);
    EXPECT_FALSE(BigUIRecord::read(x.folder.path()));
    EXPECT_TRUE(x.waitForLine("restore to 1920x1200 id " + std::to_string(native->id) + ": true"));
}

TEST(BigUIOnXorg, ASwitchFromAnotherClientTurnsBigUIOffAfterTheCheckDelay) {
    VELTRIK_XORG_OR_SKIP(xorg);
    XorgBigUI x(xorg->display());
    std::promise<std::chrono::steady_clock::time_point> noticed;
    x.bigUI->setOnExternalChange([&, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] { noticed.set_value(std::chrono::steady_clock::now()); });
    });
    {
        std::lock_guard hold(x.bigUI->lock);
        x.bigUI->watching = true;
        x.bigUI->registerDisplayReconfiguration();
    }
    ASSERT_TRUE(ask(*x.bigUI, 1).changed);
    // Big UI's own switch is noticed and found to be its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(x.bigUI->currentLevel(), 1);

    const auto display = *x.watcher->mainDisplay();
    const auto modes = x.watcher->allModes(display);
    const auto other = std::find_if(modes.begin(), modes.end(), [](const BigUIMode& m) { return m.width == 1280; });
    ASSERT_NE(other, modes.end());
    ASSERT_TRUE(x.watcher->setMode(*other, display));
    const auto switched = std::chrono::steady_clock::now();
    auto future = noticed.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const double after = std::chrono::duration<double>(future.get() - switched).count();
    EXPECT_GE(after, 0.28); // the notice may reach Big UI a moment before the switch returned here
    EXPECT_EQ(x.bigUI->currentLevel(), 0);
    EXPECT_FALSE(BigUIRecord::read(x.folder.path()));
    // No switch back.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(x.mode()->width, 1280);
}

TEST(BigUIOnXorg, WindowsPastTheSmallerScreenAreMovedInsideAndPutBackOnRestore) {
    VELTRIK_XORG_OR_SKIP(xorg);
    TestDesktop desktop(xorg->display());
    XorgBigUI x(xorg->display());
    // Read back through EWMH on a connection of the test's own.
    auto windows = makeEwmhWindowSystem(xorg->display());
    const auto frameOf = [&](std::uint32_t w) { return windows->frame(w).value_or(Rect{}); };

    // A panel on top; one window at the right edge of 1920 x 1200, an editor wider and taller than
    // 1680 x 1050, one that fits either way and a maximized one, which the window manager sizes.
    desktop.openTopPanel(30, 4000);
    ASSERT_TRUE(TestDesktop::waitFor([&] { return windows->screens().at(0).visible.minY() == 30; }));
    const auto edge = desktop.openWindow({{1200, 300}, {600, 400}}, 4001, "edge");
    const auto editor = desktop.openWindow({{60, 40}, {1780, 1100}}, 4002, "editor");
    const auto small = desktop.openWindow({{100, 100}, {300, 200}}, 4003, "small");
    const auto big = desktop.openWindow({{200, 200}, {400, 300}}, 4004, "maximized");
    desktop.maximize(big);
    // Tiled to the right half: maximized vertically only, so its owner places it across.
    const auto half = desktop.openWindow({{960, 30}, {960, 600}}, 4005, "half");
    desktop.maximize(half, false);
    const auto maximized = [&] {
        const auto list = windows->windows();
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == big; });
        return it != list.end() && it->maximized;
    };
    ASSERT_TRUE(windows->setPosition(edge, {1920 - frameOf(edge).width(), 300}));
    ASSERT_TRUE(TestDesktop::waitFor([&] { return frameOf(edge).maxX() == 1920; }));
    ASSERT_TRUE(windows->setPosition(half, {1920 - frameOf(half).width(), frameOf(half).minY()}));
    ASSERT_TRUE(TestDesktop::waitFor([&] { return frameOf(half).maxX() == 1920; }));
    const Rect edgeBefore = frameOf(edge), editorBefore = frameOf(editor), smallBefore = frameOf(small),
               halfBefore = frameOf(half);
    ASSERT_GT(editorBefore.width(), 1680);
    ASSERT_GT(editorBefore.height(), 1050);

    EXPECT_EQ(ask(*x.bigUI, 1), (BigUIEngine::Result{1, "Looks like 1680 \u00D7 1050", true}));
    const Rect workArea{{0, 30}, {1680, 1020}};
    EXPECT_TRUE(TestDesktop::waitFor([&] { return BigUIWindowKeeper::fits(frameOf(edge), workArea); }))
        << frameOf(edge).minX() << " " << frameOf(edge).width();
    EXPECT_EQ(frameOf(edge), (Rect{{1680 - edgeBefore.width(), 300}, edgeBefore.size}));
    EXPECT_TRUE(TestDesktop::waitFor([&] { return frameOf(editor) == workArea; }))
        << frameOf(editor).minX() << "," << frameOf(editor).minY() << " " << frameOf(editor).width() << " x "
        << frameOf(editor).height();
    EXPECT_EQ(frameOf(small), smallBefore);
    EXPECT_TRUE(TestDesktop::waitFor([&] { return frameOf(big) == workArea; }));
    EXPECT_TRUE(maximized());
    // The half-tiled window is kept on the smaller screen too.
    EXPECT_TRUE(TestDesktop::waitFor([&] { return BigUIWindowKeeper::fits(frameOf(half), workArea); }))
        << frameOf(half).minX() << " " << frameOf(half).width();

    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(ask(*x.bigUI, 0), (BigUIEngine::Result{0, "Normal size", true}));
    EXPECT_TRUE(TestDesktop::waitFor([&] { return frameOf(edge) == edgeBefore && frameOf(editor) == editorBefore; }))
        << frameOf(edge).minX() << "," << frameOf(edge).minY() << " " << frameOf(editor).width() << " x "
        << frameOf(editor).height();
    EXPECT_EQ(frameOf(small), smallBefore);
    EXPECT_TRUE(TestDesktop::waitFor([&] { return frameOf(half) == halfBefore; }))
        << frameOf(half).minX() << "," << frameOf(half).minY() << " " << frameOf(half).width() << " x "
        << frameOf(half).height();
    EXPECT_TRUE(TestDesktop::waitFor([&] { return frameOf(big) == (Rect{{0, 30}, {1920, 1170}}); }));
    EXPECT_TRUE(maximized());
}

// GNOME's Wayland session: Big UI through mutter's display configuration, where the larger-looking
// mode is the monitor's mode at scale 2 when the monitor is large enough for it.
TEST(BigUIOnMutter, LevelOneScalesTheMonitorNormalPutsItBackAndAnotherClientsSwitchTurnsItOff) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    desktop.exportToProcess();
    // XWayland's screen keeps its size at scale 2 and mutter keeps its windows itself: an X window
    // right of the scaled monitor's points is left where it is.
    auto other = desktop.openWindow(
        {.toolkit = TestWindow::Toolkit::gtk3, .rgb = 0xCC9933, .left = 1200, .top = 600, .width = 400, .height = 300});
    auto windows = makeEwmhWindowSystem(desktop.x11Display());
    const auto otherWindow = windows->windows().front().id;
    const auto placed = windows->frame(otherWindow);
    ASSERT_TRUE(placed);
    XorgBigUI x(std::make_shared<MutterDisplayModes>(desktop.busAddress()),
                std::make_unique<MutterDisplayModes>(desktop.busAddress()), BigUIEngine::Environment::platform().windows);
    std::promise<void> noticed;
    x.bigUI->setOnExternalChange([&, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] { noticed.set_value(); });
    });
    {
        std::lock_guard hold(x.bigUI->lock);
        x.bigUI->watching = true;
        x.bigUI->registerDisplayReconfiguration();
    }
    const auto native = x.mode();
    ASSERT_TRUE(native);

    EXPECT_EQ(ask(*x.bigUI, 1), (BigUIEngine::Result{1, "Looks like 960 \u00D7 540", true}));
    EXPECT_EQ(x.mode()->width, 960);
    const auto record = BigUIRecord::read(x.folder.path());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->modeID, native->id);
    // Its own switch, announced by mutter too, is found to be its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(x.bigUI->currentLevel(), 1);
    EXPECT_EQ(windows->frame(otherWindow), placed);
    EXPECT_EQ(ask(*x.bigUI, 0), (BigUIEngine::Result{0, "Normal size", true}));
    EXPECT_EQ(x.mode(), native);
    EXPECT_FALSE(BigUIRecord::read(x.folder.path()));

    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ASSERT_TRUE(ask(*x.bigUI, 2).changed);
    const auto display = *x.watcher->mainDisplay();
    ASSERT_TRUE(x.watcher->setMode(*native, display));
    ASSERT_EQ(noticed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(x.bigUI->currentLevel(), 0);
    EXPECT_FALSE(BigUIRecord::read(x.folder.path()));
}

TEST(BigUIOnMutter, AMonitorTooSmallToScaleHasNoLargerMode) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop({.monitors = {"1280x720"}});
    XorgBigUI x(std::make_shared<MutterDisplayModes>(desktop.busAddress()),
                std::make_unique<MutterDisplayModes>(desktop.busAddress()), nullptr);
    const auto native = x.mode();
    for (std::uint8_t level : {1, 2})
        EXPECT_EQ(ask(*x.bigUI, level), (BigUIEngine::Result{0, "No larger HiDPI mode for this display.", false}));
    EXPECT_EQ(x.mode(), native);
}

// The user's own scale changes between requests: a request that changed nothing leaves no record
// behind, so Normal does not bring an old scale back and Large plans from what is shown now; and
// Normal right after Large undoes it at once.
TEST(BigUIOnMutter, TheUsersOwnScaleChangesBetweenRequestsAndNormalRightAfterLarge) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    XorgBigUI x(std::make_shared<MutterDisplayModes>(desktop.busAddress()),
                std::make_unique<MutterDisplayModes>(desktop.busAddress()), nullptr);
    {
        std::lock_guard hold(x.bigUI->lock);
        x.bigUI->watching = true;
        x.bigUI->registerDisplayReconfiguration();
    }
    const auto native = x.mode();
    ASSERT_TRUE(native);
    const auto display = *x.watcher->mainDisplay();
    const auto modes = x.watcher->allModes(display);
    const auto doubled = std::find_if(modes.begin(), modes.end(), [&](const BigUIMode& m) {
        return m.width == native->width / 2 && m.height == native->height / 2;
    });
    ASSERT_NE(doubled, modes.end());

    // The user has the monitor at scale 2: nothing larger, and nothing kept.
    ASSERT_TRUE(x.watcher->setMode(*doubled, display));
    ASSERT_TRUE(x.waitForWidth(960));
    EXPECT_EQ(ask(*x.bigUI, 1), (BigUIEngine::Result{0, "No larger HiDPI mode for this display.", false}));
    EXPECT_FALSE(BigUIRecord::read(x.folder.path()));

    // The user goes back to scale 1 in the settings.
    ASSERT_TRUE(x.watcher->setMode(*native, display));
    ASSERT_TRUE(x.waitForWidth(1920));
    EXPECT_EQ(ask(*x.bigUI, 0), (BigUIEngine::Result{0, "Normal size", false}));
    EXPECT_EQ(x.mode(), native);
    EXPECT_EQ(ask(*x.bigUI, 1), (BigUIEngine::Result{1, "Looks like 960 \u00D7 540", true}));
    EXPECT_EQ(x.mode()->width, 960);

    // Normal 2 s after Large.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(ask(*x.bigUI, 0), (BigUIEngine::Result{0, "Normal size", true}));
    EXPECT_EQ(x.mode(), native);
    EXPECT_FALSE(BigUIRecord::read(x.folder.path()));
    EXPECT_EQ(x.bigUI->currentLevel(), 0);
}
