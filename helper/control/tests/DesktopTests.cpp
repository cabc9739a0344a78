// The tracker and the controller against a real X server with a window manager, and against
// GNOME's Wayland session (a headless mutter with XWayland).
#include "core/dispatch/MainLoop.hpp"
#include "helper/control/DesktopWindowController.hpp"
#include "helper/control/DesktopWindowTracker.hpp"
#include "helper/control/tests/ManualMain.hpp"
#include "platform/atspi/MemoryAccessibility.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/x11/testing/EachWindowManager.hpp"
#include "platform/x11/testing/TestDesktop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace veltrik;
using C = HelperWindowCommand;

namespace {

// Allowed difference in pixels per edge or size. Windows sit on whole pixels, while a half width
// or a centre may fall between two.
constexpr double tolerance = 1;

void expectNear(const Rect& a, const Rect& b, const char* what) {
    EXPECT_NEAR(a.minX(), b.minX(), tolerance) << what;
    EXPECT_NEAR(a.minY(), b.minY(), tolerance) << what;
    EXPECT_NEAR(a.width(), b.width(), tolerance) << what;
    EXPECT_NEAR(a.height(), b.height(), tolerance) << what;
}

// The test process owns the windows, so the helper is told it is another process.
WindowServices servicesOn(const std::string& display, std::shared_ptr<Executor> main, std::shared_ptr<MainTimers> timers) {
    WindowServices s;
    // Executor and timers are separate parameters, but a ManualMain serves as both, which is why
    // most callers pass the same object twice.
    s.main = std::move(main);
    s.timers = std::move(timers);
    s.accessibility = std::make_shared<MemoryAccessibility>();
    // The windows come from the real X server named here, while accessibility is the in-memory
    // kind.
    s.windows = makeEwmhWindowSystem(display);
    s.trusted = [] { return true; };
    s.ownPid = 1;
    return s;
}

// The server is declared before the desktop because the desktop is built on it. Members are
// destroyed in reverse order, so the desktop goes while its server still exists. Swapping the two
// lines would break both ends.
struct RealDesktop : ::testing::Test {
    XvfbServer xvfb{1280, 800};
    TestDesktop desktop{xvfb};
    const std::int32_t pid = std::int32_t(::getpid());

    WindowServices services(std::shared_ptr<Executor> main, std::shared_ptr<MainTimers> timers) {
        return servicesOn(xvfb.display(), std::move(main), std::move(timers));
    }
};

// openbox takes the EWMH move request; awesome, whose windows float here, only a plain configure
// request.
TEST(RealDesktops, TileLeftThenRestoreReturnsTheFrame) {
    using M = TestDesktop::Manager;
    // The body runs once for each manager listed. A failed ASSERT inside returns from this lambda,
    // not from the test function.
    onEachWindowManager({M::openbox, M::awesome}, [](XvfbServer& xvfb, TestDesktop& desktop) {
        const std::int32_t pid = std::int32_t(::getpid());
        // The panel gets a pid other than the window's, so the two do not look like one program.
        desktop.openTopPanel(30, pid + 1);
        const auto w = desktop.openWindow({{300, 200}, {500, 400}}, pid, "tiled");
        desktop.activate(w);
        auto main = std::make_shared<veltrik::testing::ManualMain>();
        auto s = servicesOn(xvfb.display(), main, main);
        auto windows = s.windows;
        // Below the panel (and below awesome's own bar).
        ASSERT_TRUE(TestDesktop::waitFor([&] { return windows->screens()[0].visible.minY() >= 30; }));
        // Read only after the wait above. Before the panel's strip is taken off, this could be the
        // whole screen, and the half expected below would be wrong.
        const Rect visible = windows->screens()[0].visible;
        const auto before = windows->frame(w);
        ASSERT_TRUE(before);
        auto controller = DesktopWindowController::make(s);
        int changes = 0;
        controller->onChanged = [&] { ++changes; };
        // Both sizes are equal and the origin is zero, so a gesture offset of 40 is 40 pixels on
        // the screen.
        controller->mapping = {{1280, 800}, {0, 0}, {1280, 800}};

        controller->handle(C{C::Tile{WindowTileAction::left}});
        // With a strip of exactly 30 pixels, the visible area is 1280 x 770 at (0, 30) and the
        // expected half is 640 x 770 at the same corner.
        expectNear(*windows->frame(w), Rect{visible.origin, {visible.width() / 2, visible.height()}},
                   "left half of the visible frame");
        controller->handle(C{C::Tile{WindowTileAction::restore}});
        expectNear(*windows->frame(w), *before, "restored");

        // A gesture move lands where the offset says.
        controller->handle(C{C::MoveBegin{}});
        controller->handle(C{C::MoveTo{40, -20}});
        // ManualMain runs posted work only when told to, so anything MoveTo put off is done here,
        // before the gesture ends.
        main->runReady();
        controller->handle(C{C::MoveEnd{}});
        expectNear(*windows->frame(w), Rect{{before->minX() + 40, before->minY() - 20}, before->size}, "moved");
        // Five commands were handled but four changes reported, so a change is not announced for
        // every command.
        EXPECT_EQ(changes, 4);
    });
}

// Whatever manages the windows, the helper's own window is never listed: twm publishes no client
// list, and the frames it puts windows in carry no pid.
TEST(RealDesktops, TheHelpersOwnWindowIsNeverListed) {
    using M = TestDesktop::Manager;
    onEachWindowManager({M::openbox, M::awesome, M::twm}, [](XvfbServer& xvfb, TestDesktop& desktop) {
        // Invented pids. The windows merely carry them, so one test process can play both the
        // helper and another program.
        const std::int32_t own = 4242, other = 4343;
        const auto helpers = desktop.openWindow({{50, 60}, {300, 200}}, own, "helper");
        const auto others = desktop.openWindow({{400, 300}, {320, 240}}, other, "other");
        auto main = std::make_shared<veltrik::testing::ManualMain>();
        auto s = servicesOn(xvfb.display(), main, main);
        // Replaces the 1 set by servicesOn(), and has to happen before the tracker is made from
        // these services.
        s.ownPid = own;
        auto tracker = DesktopWindowTracker::make(s);
        tracker->mapping = {{1280, 800}, {0, 0}, {1280, 800}};
        std::vector<HelperWindowInfo> reports;
        tracker->onInfo = [&](const HelperWindowInfo& info) { reports.push_back(info); };
        tracker->start();
        main->runReady();
        ASSERT_FALSE(reports.empty());
        std::vector<std::uint32_t> listed;
        for (const auto& window : reports.back().windows) listed.push_back(window.id);
        // Comparing the whole list also catches a window manager's frame listed as a window of its
        // own. The helper's id appears in the message to show which one slipped in.
        EXPECT_EQ(listed, std::vector<std::uint32_t>{others}) << "the helper's is " << helpers;
        tracker->stop();
    });
}

// With no window manager, nothing publishes the active window: the window holding the X focus is
// the frontmost one, and its owner the app reported.
TEST(RealDesktops, WithoutAWindowManagerTheXFocusIsReported) {
    // Just the bare server: no TestDesktop is made here, so no window manager is started on it.
    XvfbServer xvfb(1280, 800);
    auto x = XcbConnection::open(xvfb.display());
    auto* c = x->get();
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x->root(), 100, 100, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x->screen()->root_visual, 0, nullptr);
    const std::uint32_t pid = 4343;
    const char name[] = "_NET_WM_PID";
    // The length leaves out the terminating null, 12 - 1 = 11 bytes. The 0 before it asks the
    // server to create the atom if it does not exist yet, which matters on a server where nothing
    // has used it.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(atom, nullptr);
    // One item of 32 bits. No toolkit is involved that would set the pid, so the test writes the
    // property itself.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    // XCB hands its replies over as malloc'd memory that the caller must free.
    std::free(atom);
    xcb_map_window(c, w);
    // XCB buffers requests, so they are pushed out now for the server to begin mapping the window.
    xcb_flush(c);
    ASSERT_TRUE(TestDesktop::waitFor([&] {
        // The server refuses the focus to a window that is not viewable yet, so the request is
        // repeated on each try until the reply names this window.
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        const bool focused = focus && focus->focus == w;
        // Freeing a null reply does nothing, so a failed query simply counts as not focused.
        std::free(focus);
        return focused;
    }));
    auto main = std::make_shared<veltrik::testing::ManualMain>();
    auto tracker = DesktopWindowTracker::make(servicesOn(xvfb.display(), main, main));
    std::vector<HelperWindowInfo> reports;
    tracker->onInfo = [&](const HelperWindowInfo& info) { reports.push_back(info); };
    tracker->start();
    main->runReady();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().pid, 4343);
    tracker->stop();
}

TEST_F(RealDesktop, AResizeIsPlacedByTheSizeTheWindowManagerApplied) {
    // The window may not shrink below 400 × 300 (its client); the gesture asks for far less.
    const auto w = desktop.openWindow({{300, 200}, {500, 400}}, pid, "limited", {400, 300});
    // The gesture names no window, so the one it should act on is made the active one first.
    desktop.activate(w);
    auto main = std::make_shared<veltrik::testing::ManualMain>();
    auto s = services(main, main);
    auto windows = s.windows;
    const auto before = windows->frame(w);
    ASSERT_TRUE(before);
    auto controller = DesktopWindowController::make(s);
    controller->mapping = {{1280, 800}, {0, 0}, {1280, 800}};
    controller->handle(C{C::SizeBegin{}});
    controller->handle(C{C::SizeTo{-300, -300}});
    controller->handle(C{C::SizeEnd{}});
    const auto after = windows->frame(w);
    ASSERT_TRUE(after);
    // frame() includes what the window manager draws around the client, and that differs between
    // setups, so it is measured. If the 500 wide client has a 502 wide frame, the decoration is 2
    // and the smallest frame allowed is 402.
    const double decorationWidth = before->width() - 500, decorationHeight = before->height() - 400;
    EXPECT_NEAR(after->width(), 400 + decorationWidth, tolerance);
    EXPECT_NEAR(after->height(), 300 + decorationHeight, tolerance);
    // Centred on the old centre by the size it took, not by the size asked for.
    EXPECT_NEAR(after->center().x, before->center().x, tolerance);
    EXPECT_NEAR(after->center().y, before->center().y, tolerance);
}

TEST_F(RealDesktop, ReportsTheActiveWindowWhenItChanges) {
    const auto a = desktop.openWindow({{50, 60}, {300, 200}}, pid, "first");
    const auto b = desktop.openWindow({{400, 300}, {320, 240}}, pid, "second");
    // Fixes which window is active at the start, so the report awaited below does not depend on
    // how the manager treats new windows.
    desktop.activate(b);

    // A real loop on its own thread, because the change of window has to reach the tracker by
    // itself. A ManualMain would sit still until runReady().
    auto main = std::make_shared<MainLoop>();
    std::thread mainThread([&] { main->run(); });
    // Guards reports, which the loop's thread fills while the test's thread reads it.
    std::mutex lock;
    std::vector<HelperWindowInfo> reports;
    // Made, started, stopped and released in work posted to the loop, so the tracker is used on
    // that one thread.
    std::shared_ptr<DesktopWindowTracker> tracker;
    // Only activation, not the 0.2 s timer, may bring the second report quickly: the timer is
    // slowed far down by a long interval of its own.
    struct SlowTimers final : MainTimers {
        std::shared_ptr<MainTimers> real;
        // One-shot timers keep their real delay. Slowing them too could hold back work that an
        // activation sets off.
        std::shared_ptr<void> after(double s, std::function<void()> w) override { return real->after(s, std::move(w)); }
        // The interval asked for is dropped and 3600 seconds used instead, an hour that the waits
        // below do not come near. If activation went unnoticed, the test would fail and not be
        // rescued by polling.
        std::shared_ptr<void> every(double, std::function<void()> w) override { return real->every(3600, std::move(w)); }
    };
    auto timers = std::make_shared<SlowTimers>();
    timers->real = MainTimers::on(main);
    main->post([&] {
        tracker = DesktopWindowTracker::make(services(main, timers));
        tracker->mapping = {{1280, 800}, {0, 0}, {1280, 800}};
        tracker->onInfo = [&](const HelperWindowInfo& info) {
            std::lock_guard hold(lock);
            reports.push_back(info);
        };
        tracker->start();
    });
    const auto lastWindow = [&] {
        std::lock_guard hold(lock);
        // Zero means that nothing has been reported yet, so the waits can poll from the start.
        return reports.empty() ? 0u : reports.back().windowID;
    };
    ASSERT_TRUE(TestDesktop::waitFor([&] { return lastWindow() == b; }));
    {
        // The lock is held for this block alone. lastWindow() takes the same mutex, which is not
        // recursive, so holding it any longer would block the wait that follows.
        std::lock_guard hold(lock);
        EXPECT_EQ(reports.back().pid, pid);
        EXPECT_EQ(reports.back().appName, "second");
        ASSERT_EQ(reports.back().windows.size(), 2u);
        // The list runs from front to back: the active window comes first although it was opened
        // last.
        EXPECT_EQ(reports.back().windows[0].id, b);
        EXPECT_EQ(reports.back().windows[1].id, a);
    }
    desktop.activate(a);
    EXPECT_TRUE(TestDesktop::waitFor([&] { return lastWindow() == a; }, 5));
    std::promise<void> stopped;
    // The tracker is taken down on the loop's thread, where it was made, and the promise tells
    // this thread when that is done.
    main->post([&] {
        tracker->stop();
        tracker.reset();
        stopped.set_value();
    });
    // The loop may stop only after the teardown has run, or the posted work could be left undone.
    // Then join() can return, and the locals that the callbacks refer to may go.
    stopped.get_future().wait();
    main->stop();
    mainThread.join();
}

} // namespace

namespace {

// GNOME's Wayland session: XWayland's EWMH sees the X windows only. With a native window in front
// nothing may be claimed of it, and a command that cannot act is answered undone.
TEST(GnomeWaylandDesktop, ReportsAndTilesXWindowsAndAnswersUndoneWhenANativeOneIsInFront) {
    // A machine that cannot run this session skips the test with the reason and does not fail it.
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    desktop.exportToProcess();
    // The gtk3 window is the X one and the gtk4 window the native one, as the list of a single
    // window further down confirms.
    auto x = desktop.openWindow(
        {.toolkit = TestWindow::Toolkit::gtk3, .rgb = 0xCC9933, .left = 300, .top = 200, .width = 400, .height = 300});
    auto native = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = 0x3366CC, .maximize = true});
    auto session = MutterRemoteDesktopSession::open({.busAddress = desktop.busAddress()});
    // A click on the native window where the X window is not: mutter raises and focuses it.
    const auto clickNative = [&] {
        // The point (1500, 800) is clear of the X window both where it opens, up to (700, 500),
        // and where it is tiled, up to x = 960. The maximized native window is what lies there.
        session->call("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", session->streamPath().c_str(), 1500.0, 800.0));
        // Gives mutter time to take in the new pointer position before the button goes down, so
        // that the press does not land at the old one.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // 0x110 is the left button in Linux's input event codes. Press and release are sent
        // separately, since a press alone would leave the button held.
        session->call("NotifyPointerButton", g_variant_new("(ib)", 0x110, TRUE));
        session->call("NotifyPointerButton", g_variant_new("(ib)", 0x110, FALSE));
    };

    auto main = std::make_shared<veltrik::testing::ManualMain>();
    WindowServices s;
    s.main = main;
    s.timers = main;
    s.accessibility = std::make_shared<MemoryAccessibility>();
    // Kept in a variable of its own so the test can read frames and activate the window through
    // the same system as the tracker and the controller.
    std::shared_ptr<WindowSystem> windows = makeEwmhWindowSystem(desktop.x11Display());
    s.windows = windows;
    s.trusted = [] { return true; };
    s.hiddenWindows = true;
    // The real pid serves here, unlike in servicesOn(), because the windows belong to other
    // processes.
    s.ownPid = std::int32_t(::getpid());
    const auto list = windows->windows();
    ASSERT_EQ(list.size(), 1u);
    const std::uint32_t xWindow = list.front().id;
    const Rect placed{{300, 200}, {400, 300}};

    auto tracker = DesktopWindowTracker::make(s);
    tracker->mapping = {{1920, 1080}, {0, 0}, {1920, 1080}};
    std::optional<HelperWindowInfo> report;
    tracker->onInfo = [&](const HelperWindowInfo& info) { report = info; };
    tracker->start();
    auto control = DesktopWindowController::make(s);
    control->mapping = tracker->mapping;
    int undone = 0, changed = 0;
    control->onUndone = [&] { ++undone; };
    control->onChanged = [&] { ++changed; };

    struct Case {
        const char* name;
        bool nativeInFront;
        std::int32_t pid;
        // The frame is what the tracker should report, empty when it may claim nothing. The other
        // is where the X window should be after the tile command, which is its old place when the
        // command finds nothing to act on.
        std::optional<Rect> frame, tiled;
        int undone; // answers to the tile, the restore and the move that found nothing to act on
    };
    for (const Case& c : {Case{"native window in front", true, 0, std::nullopt, placed, 3},
                          Case{"X window in front", false, std::int32_t(x.pid()), placed, Rect{{0, 0}, {960, 1080}}, 0}}) {
        SCOPED_TRACE(c.name);
        if (c.nativeInFront) clickNative();
        else windows->activate(xWindow);
        // Waits for the X window's own word on whether it is active. Focus changes arrive some
        // time after the request, and a refresh too early would report the window that was in
        // front before.
        ASSERT_TRUE(MutterDesktop::waitFor([&] { return x.last("active") == (c.nativeInFront ? "0" : "1"); }, 5));
        // Both counters start again for each case, since the moves at the end of the loop body may
        // have raised them.
        undone = changed = 0;
        tracker->refresh();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->pid, c.pid);
        // A pid of 0 marks the case in which nothing is known, so the name must be empty and the
        // window id 0 as well.
        EXPECT_EQ(report->appName, c.pid ? "Input_window.py" : "");
        EXPECT_EQ(report->windowID, c.pid ? xWindow : 0u);
        ASSERT_EQ(report->frame.has_value(), c.frame.has_value());
        if (c.frame) expectNear(*report->frame, *c.frame, "frame");
        // The X window stays in the list even while the native one is in front. Just the claim
        // about the front window is withheld.
        ASSERT_EQ(report->windows.size(), 1u);
        EXPECT_EQ(report->windows[0].id, xWindow);

        // If the window has no frame, an empty rectangle makes the comparison fail, where
        // dereferencing an empty optional would be undefined.
        const auto xFrame = [&] { return windows->frame(xWindow).value_or(Rect{}); };
        control->handle({C::Tile{WindowTileAction::left}});
        expectNear(xFrame(), *c.tiled, "tiled");
        control->handle({C::Tile{WindowTileAction::restore}});
        expectNear(xFrame(), placed, "restored");
        control->handle({C::MoveBegin{}});
        control->handle({C::MoveTo{10, 10}});
        main->runReady();
        control->handle({C::MoveEnd{}});
        expectNear(xFrame(), c.nativeInFront ? placed : Rect{{310, 210}, {400, 300}}, "moved");
        // Five commands give three answers with the native window in front: one for the tile, one
        // for the restore and a single one for the whole move from begin to end.
        EXPECT_EQ(undone, c.undone);
        // Takes the X window back by the same 10 pixels, from (310, 210) to (300, 200), so that a
        // case leaves it where it began.
        control->handle({C::MoveBegin{}});
        control->handle({C::MoveTo{-10, -10}});
        control->handle({C::MoveEnd{}});
        tracker->refresh();
    }
    tracker->stop();
}

} // namespace
