/*
 * Checks the WindowSystem made by makeEwmhWindowSystem against live X servers: under several
 * window managers, under i3, with no manager, and with the display cut off or absent. Windows and
 * docks are set up from outside, through a TestDesktop or a plain XcbConnection, and the
 * WindowSystem is then asked what it sees or told to change them. Servers and window managers act
 * asynchronously, so many expectations are polled with TestDesktop::waitFor, and the exact checks
 * that follow rely on that wait.
 */
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/x11/testing/CuttableXProxy.hpp"
#include "platform/x11/testing/EachWindowManager.hpp"
#include "platform/x11/testing/TestDesktop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <unistd.h>

using namespace veltrik;

namespace {

// Members are built in this order and destroyed in reverse, so the server is up before the desktop
// and the window system use it and outlives both.
struct EwmhTest : ::testing::Test {
    XvfbServer xvfb{1280, 800};
    TestDesktop desktop{xvfb};
    std::unique_ptr<WindowSystem> windows = makeEwmhWindowSystem(xvfb.display());
    const std::int32_t pid = std::int32_t(::getpid());

    // Keeps the order windows() gives, so comparing the result checks the stacking as well as
    // which windows are listed.
    std::vector<std::uint32_t> listedIds() {
        std::vector<std::uint32_t> ids;
        for (const auto& e : windows->windows()) ids.push_back(e.id);
        return ids;
    }
};

// Both windows share one pid, so only their ids, stacking and names tell them apart while
// activation moves from b to a.
TEST_F(EwmhTest, ListsWindowsFrontToBackWithTheirOwnerAndTheActiveOne) {
    const auto a = desktop.openWindow({{50, 60}, {300, 200}}, pid, "first");
    const auto b = desktop.openWindow({{400, 300}, {320, 240}}, pid, "second");
    desktop.activate(b);
    EXPECT_TRUE(TestDesktop::waitFor([&] { return listedIds() == std::vector<std::uint32_t>{b, a}; })) << listedIds().size();
    EXPECT_EQ(windows->frontmostPid(), pid);
    EXPECT_EQ(windows->focusedWindow(pid), b);
    // A process without windows gets nothing, even though another process has a focused window.
    EXPECT_EQ(windows->focusedWindow(pid + 1), std::nullopt);
    EXPECT_EQ(windows->applicationName(pid), "second");

    desktop.activate(a);
    EXPECT_TRUE(TestDesktop::waitFor([&] { return listedIds() == std::vector<std::uint32_t>{a, b}; }));
    EXPECT_EQ(windows->mainWindow(pid), a);
    const auto entries = windows->windows();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].pid, pid);
    EXPECT_EQ(entries[0].layer, 0);
    EXPECT_EQ(entries[0].alpha, std::nullopt);
    ASSERT_TRUE(entries[0].bounds);
    // The outer frame holds the client and the decoration around it.
    EXPECT_GE(entries[0].bounds->width(), 300);
    // The height must grow strictly because the decoration adds to it, while the width check above
    // also accepts a frame without side borders.
    EXPECT_GT(entries[0].bounds->height(), 200);
    const auto close = windows->closeButton(a);
    ASSERT_TRUE(close);
    // Ties the button to the top edge of the frame, which also shows that both rectangles use the
    // same coordinates.
    EXPECT_EQ(close->minY(), entries[0].bounds->minY());

    desktop.setOpacity(b, 0.01);
    // Polling goes on while b is missing from the list or has no alpha yet; the tolerance accepts
    // a value rounded on its way through the server.
    EXPECT_TRUE(TestDesktop::waitFor([&] {
        for (const auto& e : windows->windows())
            if (e.id == b) return e.alpha && std::abs(*e.alpha - 0.01) < 1e-6;
        return false;
    }));

    desktop.closeWindow(a);
    // Asked without polling: once closeWindow has returned, the id must no longer lead to an
    // owner, while b keeps its own.
    EXPECT_EQ(windows->windowPid(a), std::nullopt);
    EXPECT_EQ(windows->windowPid(b), pid);
}

TEST_F(EwmhTest, AStrutShrinksTheVisibleFrame) {
    auto screens = windows->screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].frame, (Rect{{0, 0}, {1280, 800}}));
    // With no panel the whole screen is visible, so the change below can only come from the strut.
    EXPECT_EQ(screens[0].visible, screens[0].frame);
    desktop.openTopPanel(40, pid + 1);
    EXPECT_TRUE(TestDesktop::waitFor([&] { return windows->screens()[0].visible.minY() == 40; }));
    // The top moves down by 40 and the height drops from 800 to 760, so the bottom edge stays at
    // 800.
    EXPECT_EQ(windows->screens()[0].visible, (Rect{{0, 40}, {1280, 760}}));
    // A dock is not a normal window.
    for (const auto& e : windows->windows())
        if (e.pid == pid + 1) {
            // The dock may be left out of the list altogether; if it is listed, its layer must set
            // it apart from normal windows, which have layer 0.
            EXPECT_NE(e.layer, 0);
        }
}

// With no work area published (no window manager here publishes one, nor does i3) the docks'
// struts are kept clear, each on the monitors it reaches into: struts count from the root
// window's edges, over the part of the edge their extent gives.
TEST(EwmhWithoutWorkArea, KeepsTheStrutsOfTheDocksClearOnEachMonitor) {
    XvfbServer xvfb(1280, 800);
    // Splits the one 1280x800 screen into two logical monitors of 640x800, at x 0 and x 640. The
    // star makes the left one primary.
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "*left", "640/169x800/211+0+0", "screen"}), 0);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "right", "640/169x800/211+640+0", "none"}), 0);
    auto x = XcbConnection::open(xvfb.display());
    auto windows = makeEwmhWindowSystem(xvfb.display());
    using E = Dock::Edge;
    const Rect left{{0, 0}, {640, 800}}, right{{640, 0}, {640, 800}};
    struct Row {
        const char* name;
        std::vector<Dock> docks;
        Rect left, right;
    };
    // Each dock gives its edge, its thickness and the first and last pixel it covers along that
    // edge. A bottom dock of 40 over 640 to 1279 leaves the right monitor 800 - 40 = 760 high and
    // the left one whole. An end of 640 reaches one pixel into the right monitor, yet must take
    // nothing from it. Bars sharing an edge do not add up: with 20 and 35 the right monitor loses
    // 35, not 55. With docks on every side, the left monitor keeps 640 - 30 = 610 by 800 - 10 - 20
    // = 770.
    const Row rows[] = {
        {"no dock", {}, left, right},
        {"a bar across the top of both", {{E::top, 30, 0, 1279}}, {{0, 30}, {640, 770}}, {{640, 30}, {640, 770}}},
        {"a panel at the bottom of the right one", {{E::bottom, 40, 640, 1279}}, left, {{640, 0}, {640, 760}}},
        {"a dock along the left edge", {{E::left, 50, 0, 799}}, {{50, 0}, {590, 800}}, right},
        {"a dock along the right edge", {{E::right, 60, 0, 799}}, left, {{640, 0}, {580, 800}}},
        {"a bar on the left one, its end the last pixel", {{E::top, 30, 0, 639}}, {{0, 30}, {640, 770}}, right},
        {"a bar on the left one, its end past it (as i3's bar)", {{E::top, 30, 0, 640}}, {{0, 30}, {640, 770}}, right},
        {"an older strut, the whole edge", {{E::top, 25, 0, 0, false}}, {{0, 25}, {640, 775}}, {{640, 25}, {640, 775}}},
        {"two bars along one edge", {{E::top, 20, 0, 1279}, {E::top, 35, 640, 1279}}, {{0, 20}, {640, 780}},
         {{640, 35}, {640, 765}}},
        {"docks on every side", {{E::top, 10, 0, 1279}, {E::bottom, 20, 0, 1279}, {E::left, 30, 0, 799}, {E::right, 40, 0, 799}},
         {{30, 10}, {610, 770}}, {{640, 10}, {600, 770}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint32_t> opened;
        for (const auto& dock : row.docks) opened.push_back(openDock(*x, dock, 4000));
        const auto screens = windows->screens();
        ASSERT_EQ(screens.size(), 2u);
        EXPECT_EQ(screens[0].frame, left);
        EXPECT_EQ(screens[0].visible, row.left);
        EXPECT_EQ(screens[1].visible, row.right);
        for (const auto window : opened) xcb_destroy_window(x->get(), window);
        // Makes the server finish destroying these docks before the next row is measured;
        // otherwise their struts could leak into its result.
        x->sync();
    }
    // A dock that is not on screen keeps nothing.
    const auto hidden = openDock(*x, {E::top, 30, 0, 1279}, 4000);
    // Unmapping leaves the window and its properties in place, so a strut counts only while its
    // dock is mapped. Were it counted, this one would take 30 pixels off the top.
    xcb_unmap_window(x->get(), hidden);
    x->sync();
    EXPECT_EQ(windows->screens()[0].visible, left);
}

// i3 publishes no work area: its bar's strut is kept clear.
TEST(EwmhOnI3, KeepsTheBarClear) {
    if (!I3Desktop::available()) GTEST_SKIP() << "i3 is not installed";
    XvfbServer xvfb(1280, 800);
    I3Desktop i3(xvfb.display());
    const Rect bar = i3.bar();
    // A bar without height would let the comparison below pass without any strut being kept clear.
    ASSERT_GT(bar.height(), 0);
    auto windows = makeEwmhWindowSystem(xvfb.display());
    const auto screens = windows->screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].visible, (Rect{{0, bar.maxY()}, {1280, 800 - bar.maxY()}}));
}

// Whatever manages the windows, the list names each application's own window with its owner,
// never the frame around it: twm lists nothing, and its frames carry no pid.
TEST(EwmhWindowManagers, ListsEachClientWithItsOwnerAndOuterFrame) {
    using M = TestDesktop::Manager;
    onEachWindowManager({M::openbox, M::awesome, M::twm}, [](XvfbServer& xvfb, TestDesktop& desktop) {
        auto system = makeEwmhWindowSystem(xvfb.display());
        auto& windows = *system;
        const std::int32_t pid = std::int32_t(::getpid());
        const auto a = desktop.openWindow({{50, 60}, {300, 200}}, pid, "first");
        // A different pid from the first window's, so that an owner taken from the wrong window
        // shows up.
        const auto b = desktop.openWindow({{400, 300}, {320, 240}}, pid + 1, "second");
        const auto entryOf = [&](std::uint32_t id) -> std::optional<WindowListEntry> {
            for (const auto& e : windows.windows())
                if (e.id == id) return e;
            return std::nullopt;
        };
        ASSERT_TRUE(TestDesktop::waitFor([&] { return entryOf(a) && entryOf(b); }));
        // Exactly two: neither a frame nor a window of the manager's own may be listed beside the
        // clients.
        EXPECT_EQ(windows.windows().size(), 2u);
        const struct {
            std::uint32_t id;
            std::int32_t pid;
            Rect client;
        } rows[] = {{a, pid, {{50, 60}, {300, 200}}}, {b, pid + 1, {{400, 300}, {320, 240}}}};
        for (const auto& row : rows) {
            // Each call lists the windows anew; reading through the result relies on the wait
            // above having seen both.
            const auto entry = entryOf(row.id);
            EXPECT_EQ(entry->pid, row.pid);
            ASSERT_TRUE(entry->bounds);
            // The decoration is part of the frame: the client lies within it.
            EXPECT_GE(entry->bounds->width(), row.client.width());
            EXPECT_GT(entry->bounds->height(), row.client.height());
            EXPECT_EQ(windows.windowPid(row.id), row.pid);
        }
    });
}

// Whatever manages the window: openbox takes EWMH move requests, awesome only plain configure
// requests, twm has no EWMH at all.
TEST(EwmhWindowManagers, MovesAndResizesAreAppliedAndReadBack) {
    using M = TestDesktop::Manager;
    onEachWindowManager({M::openbox, M::awesome, M::twm}, [](XvfbServer& xvfb, TestDesktop& desktop) {
        auto system = makeEwmhWindowSystem(xvfb.display());
        auto& windows = *system;
        const auto w = desktop.openWindow({{100, 100}, {400, 300}}, std::int32_t(::getpid()), "moved");
        struct Case {
            Point origin;
            Size size;
        };
        const Case cases[] = {{{200, 150}, {500, 350}}, {{0, 0}, {640, 480}}, {{333, 222}, {401, 299}}};
        for (const auto& c : cases) {
            // The size goes first, so that the origin read back is the one set last, whatever the
            // resize did to it. The frame is read without polling, so both setters must return
            // only when the change can be read back.
            ASSERT_TRUE(windows.setSize(w, c.size));
            ASSERT_TRUE(windows.setPosition(w, c.origin));
            const auto frame = windows.frame(w);
            ASSERT_TRUE(frame);
            EXPECT_NEAR(frame->minX(), c.origin.x, 1);
            EXPECT_NEAR(frame->minY(), c.origin.y, 1);
            EXPECT_NEAR(frame->width(), c.size.width, 1);
            EXPECT_NEAR(frame->height(), c.size.height, 1);
        }
        EXPECT_FALSE(windows.setPosition(0x7ffffff, {0, 0})); // no such window
    });
}

// The display goes away (as when its server ends) at any request of a call, of one that asks
// several things of each window too: the call returns with what it has or with none, and calls
// work again once the display is back.
TEST_F(EwmhTest, ADisplayLostInTheMiddleOfACallFailsSoft) {
    const auto a = desktop.openWindow({{50, 60}, {300, 200}}, pid, "first");
    const auto b = desktop.openWindow({{400, 300}, {320, 240}}, pid, "second");
    desktop.activate(b);
    CuttableXProxy proxy(xvfb.display());
    struct Operation {
        const char* name;
        std::function<void(WindowSystem&)> run;
    };
    // The results are dropped: an operation passes when it returns without throwing, crashing or
    // hanging.
    const Operation operations[] = {
        {"windows", [](WindowSystem& w) { w.windows(); }},
        {"applicationName", [&](WindowSystem& w) { w.applicationName(pid); }},
        {"mainWindow", [&](WindowSystem& w) { w.mainWindow(pid); }},
        {"focusedWindow", [&](WindowSystem& w) { w.focusedWindow(pid); }},
        {"frame", [&](WindowSystem& w) { w.frame(a); }},
        {"closeButton", [&](WindowSystem& w) { w.closeButton(a); }},
        {"setSize", [&](WindowSystem& w) { w.setSize(a, {310, 210}); }},
        {"setPosition", [&](WindowSystem& w) { w.setPosition(a, {60, 70}); }},
        {"activate", [&](WindowSystem& w) { w.activate(a); }},
        {"screens", [](WindowSystem& w) { w.screens(); }},
    };
    // Declared outside the loops so that the last instance cut off survives them and can be asked
    // again once the display is back.
    std::unique_ptr<WindowSystem> cutOff;
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        std::int64_t requests = 0;
        {
            proxy.reopen();
            auto measured = makeEwmhWindowSystem(proxy.display());
            // The first run makes the connection, so that the second counts only the requests of
            // the operation itself.
            operation.run(*measured);
            const auto before = proxy.requests();
            operation.run(*measured);
            requests = proxy.requests() - before;
        }
        // With no requests counted, the loop below would make no cut and the test would prove
        // nothing.
        ASSERT_GT(requests, 0);
        // Cuts once at every request of the operation: a count of 7 gives seven runs, each with a
        // reopened proxy and a new window system.
        for (std::int64_t cut = 1; cut <= requests; ++cut) {
            SCOPED_TRACE("cut at request " + std::to_string(cut));
            proxy.reopen();
            cutOff = makeEwmhWindowSystem(proxy.display());
            operation.run(*cutOff); // connected
            proxy.cutAtRequest(cut);
            operation.run(*cutOff);
        }
    }
    proxy.reopen();
    // The same instance that lost its connection must connect again by itself and find both
    // windows.
    EXPECT_TRUE(TestDesktop::waitFor([&] { return cutOff->windows().size() == 2; }));
}

TEST(EwmhWithoutWindowManager, ConfiguresWindowsDirectly) {
    XvfbServer xvfb(640, 480);
    auto x = XcbConnection::open(xvfb.display());
    const xcb_window_t w = xcb_generate_id(x->get());
    xcb_create_window(x->get(), XCB_COPY_FROM_PARENT, w, x->root(), 10, 10, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x->screen()->root_visual, 0, nullptr);
    xcb_map_window(x->get(), w);
    // XCB buffers requests; unflushed, the window might never reach the server and the wait below
    // would run out.
    xcb_flush(x->get());
    auto windows = makeEwmhWindowSystem(xvfb.display());
    EXPECT_TRUE(TestDesktop::waitFor([&] { return !windows->windows().empty(); }));
    // The window carries no _NET_WM_PID, and 0 stands for no known process.
    EXPECT_EQ(windows->frontmostPid(), 0);
    ASSERT_TRUE(windows->setPosition(w, {50, 60}));
    ASSERT_TRUE(windows->setSize(w, {200, 150}));
    // Compared exactly: the window has no border, and no manager is there to decorate or adjust
    // it.
    EXPECT_EQ(windows->frame(w), (Rect{{50, 60}, {200, 150}}));
    EXPECT_TRUE(windows->inputTrusted());
}

// With no window manager nothing publishes an active window: the window holding the X focus (a
// child of it, as toolkits focus) is the active one, and its owner the frontmost process.
TEST(EwmhWithoutWindowManager, TheXFocusIsTheActiveWindow) {
    XvfbServer xvfb(640, 480);
    auto x = XcbConnection::open(xvfb.display());
    auto* c = x->get();
    const xcb_window_t w = xcb_generate_id(c), inner = xcb_generate_id(c);
    // On the root, w covers pixels 10 to 109 both ways and its child 15 to 64. The pointer
    // positions used below depend on this.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x->root(), 10, 10, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x->screen()->root_visual, 0, nullptr);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, inner, w, 5, 5, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x->screen()->root_visual, 0, nullptr);
    const std::string pidName = "_NET_WM_PID";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(pidName.size()), pidName.c_str()), nullptr);
    ASSERT_NE(atom, nullptr);
    const std::uint32_t pid = 4242;
    // Only the outer window gets the pid, so finding it from a focused child means climbing to the
    // parent.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(atom);
    xcb_map_window(c, w);
    xcb_map_window(c, inner);
    xcb_flush(c);
    auto windows = makeEwmhWindowSystem(xvfb.display());
    ASSERT_TRUE(TestDesktop::waitFor([&] { return !windows->windows().empty(); }));
    // Xvfb starts with the focus following the pointer: the window under it is the active one.
    xcb_warp_pointer(c, XCB_NONE, x->root(), 0, 0, 0, 0, 300, 300);
    xcb_flush(c);
    // The point 300,300 lies outside w, over the bare root, which does not count as an active
    // window.
    EXPECT_TRUE(TestDesktop::waitFor([&] { return !windows->activeWindow(); }));
    EXPECT_EQ(windows->frontmostPid(), 0);
    xcb_warp_pointer(c, XCB_NONE, x->root(), 0, 0, 0, 0, 50, 50);
    xcb_flush(c);
    // The point 50,50 lies within the child, yet the window reported must be w.
    EXPECT_TRUE(TestDesktop::waitFor([&] { return windows->activeWindow() == w; }));
    EXPECT_EQ(windows->frontmostPid(), 4242);
    // Moves the pointer off the window first, so that the answer below comes from the explicit
    // focus and not from what lies under the pointer.
    xcb_warp_pointer(c, XCB_NONE, x->root(), 0, 0, 0, 0, 300, 300);
    xcb_flush(c);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, inner, XCB_CURRENT_TIME);
    xcb_flush(c);
    EXPECT_TRUE(TestDesktop::waitFor([&] { return windows->activeWindow() == w; }));
    EXPECT_EQ(windows->frontmostPid(), 4242);
    EXPECT_EQ(windows->focusedWindow(4242), w);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
    xcb_flush(c);
    EXPECT_TRUE(TestDesktop::waitFor([&] { return !windows->activeWindow(); }));
}

TEST(EwmhWithoutDisplay, FailsSoft) {
    // Relies on no server running at this display number. Making the window system must not throw;
    // each query then gives its empty, zero or false answer.
    auto windows = makeEwmhWindowSystem(std::string(":9875"));
    EXPECT_TRUE(windows->windows().empty());
    EXPECT_EQ(windows->frontmostPid(), 0);
    EXPECT_TRUE(windows->screens().empty());
    EXPECT_FALSE(windows->inputTrusted());
    EXPECT_FALSE(windows->setPosition(1, {0, 0}));
}

} // namespace
