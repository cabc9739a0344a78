// The window tracker and controller with their real backends: an X server with a window manager,
// the accessibility bus and a GTK application, directly and through a session over TLS.
#include "helper/control/DesktopWindowController.hpp"
#include "helper/control/DesktopWindowTracker.hpp"
#include "helper/server/tests/SessionHarness.hpp"
#include "platform/atspi/AccessibilityStringValue.hpp"
#include "platform/atspi/AtspiAccessibility.hpp"
#include "platform/atspi/MemoryAccessibility.hpp"
#include "platform/atspi/testing/AccessibilityBus.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/x11/testing/TestDesktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>

using namespace veltrik;
using namespace veltrik::testing;
using C = HelperWindowCommand;

namespace {

// "ab😀cd efgh": the emoji takes two UTF-16 units, so "cd" starts at unit 4 (code point 3).
const std::string entryText = "ab\xF0\x9F\x98\x80" "cd efgh";

// One desktop for every test of this binary: libatspi serves a process once.
struct Desktop {
    // The X server is declared first because the windows and the bus are built on its display;
    // members are destroyed in reverse order, so it also goes last.
    XvfbServer xvfb{1280, 800};
    TestDesktop windows{xvfb};
    AccessibilityBus bus{xvfb.display()};
    std::shared_ptr<Accessibility> accessibility;
    pid_t fixture = -1;
    std::optional<Element> entry;

    Desktop() {
        // The bus is exported before the accessibility backend is made, since that backend is
        // meant to talk to this bus.
        bus.exportToProcess();
        accessibility = makeAtspiAccessibility();
        // VELTRIK_SOURCE_DIR must be set in the environment, as a std::string cannot be built from
        // a null pointer.
        const std::string script = std::string(std::getenv("VELTRIK_SOURCE_DIR")) + "/platform/atspi/testing/entry_fixture.py";
        fixture = bus.spawn({"/usr/bin/python3", script, entryText});
        // Each poll overwrites entry, and a timeout is not reported here. Tests that need the
        // entry therefore assert on it first.
        TestDesktop::waitFor(
            [&] {
                entry = accessibility->focusedElement(fixture);
                return entry && accessibility->role(*entry) == "AXTextField";
            },
            30);
    }

    // Every call makes a new window system on the same display but shares the one accessibility
    // backend, so a tracker and a controller built from separate calls still see the same
    // elements.
    WindowServices services(std::shared_ptr<Executor> main, std::shared_ptr<MainTimers> timers) {
        WindowServices s;
        s.main = std::move(main);
        s.timers = std::move(timers);
        s.accessibility = accessibility;
        s.windows = makeEwmhWindowSystem(xvfb.display());
        s.trusted = [] { return true; };
        s.ownPid = std::int32_t(::getpid());
        return s;
    }
    std::uint32_t fixtureWindow() {
        auto w = makeEwmhWindowSystem(xvfb.display());
        // Zero stands for "no main window yet"; tests can compare against it before using the id.
        return w->mainWindow(fixture).value_or(0);
    }
};

Desktop* desktop = nullptr;

class DesktopEnvironment : public ::testing::Environment {
public:
    // The desktop is built here and not during static initialisation, so the server and the
    // fixture start when the tests run and end in TearDown().
    void SetUp() override { desktop = new Desktop(); }
    void TearDown() override {
        delete desktop;
        desktop = nullptr;
    }
};

// Initialising this variable registers the environment before main() runs. GoogleTest takes
// ownership of the object, so it is not deleted here.
const auto* registered = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Runs work on a queue and waits for its answer.
template <class F> auto onQueue(SerialQueue& queue, F work) {
    // The promise takes its type from the work's result and is filled with that result, so the
    // work has to return a value; callers with nothing to say return 0.
    std::promise<decltype(work())> answer;
    // Capturing by reference works because the caller blocks until the answer is set. Calling this
    // from the queue itself would wait for a task that cannot start.
    queue.post([&] { answer.set_value(work()); });
    return answer.get_future().get();
}

TEST(AccessibleDesktop, TheFocusedEntryIsATextFieldInVideoPixels) {
    ASSERT_TRUE(desktop->entry) << "the fixture's entry never got the focus";
    auto main = std::make_shared<SerialQueue>("test.main");
    std::mutex lock;
    std::vector<HelperWindowInfo> reports;
    // The tracker is made, configured and started in one task on its main queue, so its callback
    // is set before the first report can come.
    auto tracker = onQueue(*main, [&] {
        auto t = DesktopWindowTracker::make(desktop->services(main, MainTimers::on(main)));
        // A 1280x800 display shown as 2560x1600 video gives two video pixels per point, a factor
        // that shows whether coordinates were really converted.
        t->mapping = {{2560, 1600}, {0, 0}, {1280, 800}};
        t->onInfo = [&](const HelperWindowInfo& info) {
            // Reports are added on the tracker's side while the test thread polls them, hence the
            // lock here and in focused().
            std::lock_guard hold(lock);
            reports.push_back(info);
        };
        t->start();
        return t;
    });
    const auto focused = [&]() -> std::optional<HelperWindowInfo> {
        std::lock_guard hold(lock);
        // Only the newest report counts: an earlier one with a focus is ignored once a later one
        // has none.
        if (reports.empty() || !reports.back().focus) return std::nullopt;
        return reports.back();
    };
    ASSERT_TRUE(TestDesktop::waitFor([&] { return focused().has_value(); }, 20));
    const auto info = *focused();
    EXPECT_EQ(info.pid, desktop->fixture);
    EXPECT_EQ(info.focus->role, "AXTextField");
    EXPECT_TRUE(info.focus->isTextInput);
    EXPECT_EQ(info.pixelsPerPoint, 2.0);
    const auto extents = desktop->accessibility->frame(*desktop->entry);
    ASSERT_TRUE(extents);
    // The accessibility frame is in display points, so origin and size are both doubled: an entry
    // at x 10 and 100 wide would be reported at x 20 and 200 wide.
    EXPECT_EQ(info.focus->frame, (Rect{{extents->minX() * 2, extents->minY() * 2}, {extents->width() * 2, extents->height() * 2}}));
    ASSERT_TRUE(info.frame);
    // The entry lies inside the window.
    EXPECT_GE(info.focus->frame.minX(), info.frame->minX());
    EXPECT_LE(info.focus->frame.maxY(), info.frame->maxY());
    // The tracker is stopped and released on its own queue, and the queue is stopped only
    // afterwards, because a stopped queue could not be relied on to run this task.
    onQueue(*main, [&] {
        tracker->stop();
        tracker.reset();
        return 0;
    });
    main->stop();
}

// The first element of the fixture's tree that matches, found by walking it.
std::optional<Element> findElement(Accessibility& ax, const Element& e, const std::function<bool(const Element&)>& match,
                                   int depth = 0) {
    // The element is tested before its children, so the walk is depth first and the root itself
    // can match.
    if (match(e)) return e;
    // Bounds the walk on a deep tree. With the root at depth 0, elements down to depth 11 are
    // still tested, but the children of those at depth 11 are not visited.
    if (depth > 10) return std::nullopt;
    for (const auto& child : ax.children(e))
        if (auto found = findElement(ax, child, match, depth + 1)) return found;
    return std::nullopt;
}
std::optional<Element> findTextArea(Accessibility& ax, const Element& root) {
    return findElement(ax, root, [&](const Element& e) { return ax.role(e) == "AXTextArea"; });
}

TEST(AccessibleDesktop, AFocusEventMovesTheFocusAndWakesTheWatch) {
    ASSERT_TRUE(desktop->entry);
    auto& ax = *desktop->accessibility;
    // Atomic because the watch may call back on a thread other than the one that polls the count.
    std::atomic<int> events{0};
    auto token = ax.watch(desktop->fixture, [&] { ++events; });
    ::kill(desktop->fixture, SIGUSR1);
    // SIGUSR1 makes the fixture focus its text view and SIGUSR2 its entry. Signals are handled in
    // the other process at its own pace, so the result is polled.
    EXPECT_TRUE(TestDesktop::waitFor([&] {
        auto focus = ax.focusedElement(desktop->fixture);
        return focus && ax.role(*focus) == "AXTextArea";
    }, 10));
    EXPECT_TRUE(TestDesktop::waitFor([&] { return events > 0; }, 5));
    ::kill(desktop->fixture, SIGUSR2);
    EXPECT_TRUE(TestDesktop::waitFor([&] {
        auto focus = ax.focusedElement(desktop->fixture);
        return focus && sameElement(*focus, *desktop->entry);
    }, 10));
    // No call once the token is gone.
    token.reset();
    // The count is taken after the token is released; the next focus change must leave it as it
    // is.
    const int seen = events;
    ::kill(desktop->fixture, SIGUSR1);
    // Waiting for the focus to arrive gives a stray event the chance to show up before the counts
    // are compared.
    TestDesktop::waitFor([&] {
        auto focus = ax.focusedElement(desktop->fixture);
        return focus && ax.role(*focus) == "AXTextArea";
    }, 10);
    EXPECT_EQ(events, seen);
    ::kill(desktop->fixture, SIGUSR2);
    // The desktop is shared by the tests in this binary, so the focus goes back to the entry that
    // others expect to find focused.
    TestDesktop::waitFor([&] {
        auto focus = ax.focusedElement(desktop->fixture);
        return focus && sameElement(*focus, *desktop->entry);
    }, 10);
}

TEST(AccessibleDesktop, APasswordFieldsTextIsNeverRead) {
    auto& ax = *desktop->accessibility;
    auto app = ax.application(desktop->fixture);
    ASSERT_TRUE(app);
    // Searched by subrole, because the password field has the same AXTextField role as the plain
    // entry.
    auto password = findElement(ax, *app, [&](const Element& e) { return ax.subrole(e) == "AXSecureTextField"; });
    ASSERT_TRUE(password);
    EXPECT_EQ(ax.role(*password), "AXTextField");
    // The limit of 1000 is generous, so the missing value comes from the kind of field and not
    // from its length.
    EXPECT_EQ(ax.value(*password, 1000), std::nullopt);
    EXPECT_EQ(accessibilityStringValue(ax, *password), std::nullopt);
    // Its caret and selection still work, in its own units.
    ASSERT_TRUE(ax.setSelectedRange(*password, {1, 3}));
    EXPECT_TRUE(TestDesktop::waitFor([&] { return ax.selectedRange(*password) == TextRange{1, 3}; }, 5));
}

TEST(AccessibleDesktop, ASelectionAfterAnEmojiIsReadBackInUtf16Units) {
    ASSERT_TRUE(desktop->entry);
    auto& ax = *desktop->accessibility;
    EXPECT_EQ(std::get<std::string>(*ax.value(*desktop->entry, 1000)), entryText);
    // The text is 11 UTF-16 units long (10 code points), so a limit of 9 is too small while 1000
    // above is enough.
    EXPECT_FALSE(ax.value(*desktop->entry, 9)); // longer than the limit: not read
    ASSERT_TRUE(ax.setSelectedRange(*desktop->entry, {4, 2}));
    // Units 4 and 5 are "cd". Reading back {3, 2} would mean that code points had leaked through.
    EXPECT_TRUE(TestDesktop::waitFor([&] { return ax.selectedRange(*desktop->entry) == TextRange{4, 2}; }, 5));
    // Each unit's character has bounds; the two halves of the emoji share the emoji's.
    const auto c = ax.characterBounds(*desktop->entry, 4);
    const auto emoji = ax.characterBounds(*desktop->entry, 2);
    ASSERT_TRUE(c && emoji);
    EXPECT_GT(c->height(), 0);
    EXPECT_GT(c->minX(), emoji->minX());
    // Unit 3 is the emoji's second half. Counted in code points, index 3 would be "c" and its
    // bounds would differ.
    EXPECT_EQ(ax.characterBounds(*desktop->entry, 3), emoji);
    // A caret.
    ASSERT_TRUE(ax.setSelectedRange(*desktop->entry, {2, 0}));
    EXPECT_TRUE(TestDesktop::waitFor([&] { return ax.selectedRange(*desktop->entry) == TextRange{2, 0}; }, 5));

    // The character under a point, in a text view (a GTK 3 entry answers no point at all).
    auto app = ax.application(desktop->fixture);
    ASSERT_TRUE(app);
    auto view = findTextArea(ax, *app);
    ASSERT_TRUE(view);
    const auto d = ax.characterBounds(*view, 5);
    ASSERT_TRUE(d);
    // A round trip: the centre of the character at unit 5 must lead back to unit 5, with length 1
    // for a single character.
    EXPECT_EQ(ax.rangeForPosition(*view, d->center()), (TextRange{5, 1}));
    // A text view without a selection takes one.
    ASSERT_TRUE(ax.setSelectedRange(*view, {2, 3}));
    EXPECT_TRUE(TestDesktop::waitFor([&] { return ax.selectedRange(*view) == TextRange{2, 3}; }, 5));
    EXPECT_EQ(ax.role(*view), "AXTextArea");
    EXPECT_EQ(ax.editable(*view), true);
}

// A session whose window tracker and controller are the real ones on the desktop (or on
// another, given by its services).
struct WireSession {
    using Services = std::function<WindowServices(std::shared_ptr<Executor>, std::shared_ptr<MainTimers>)>;
    Harness h;
    std::unique_ptr<TestController> c;
    // A separate view of the display, with which a test checks frames independently of what the
    // session reports.
    std::unique_ptr<WindowSystem> windows;

    explicit WireSession(Services services = {}, const std::string& display = desktop->xvfb.display())
        : windows(makeEwmhWindowSystem(display)) {
        // Without services of its own, a session runs on the shared desktop, which must exist by
        // then; the default display argument reads it too.
        if (!services) services = [](auto main, auto timers) { return desktop->services(main, timers); };
        h.sources = Harness::Sources::fake;
        h.encoders = Harness::Encoders::fake;
        h.display = {{0, 0}, {1280, 800}, {1280, 800}};
        // Has to be set before h.start(). The main executor is read when the hook runs and copied
        // into both factories, which build their services when they are called.
        h.adjustServices = [this, services](StreamingServices& s) {
            auto main = h.main;
            s.makeWindowTracker = [main, services] { return DesktopWindowTracker::make(services(main, MainTimers::on(main))); };
            s.makeWindowController = [main, services] {
                return DesktopWindowController::make(services(main, MainTimers::on(main)));
            };
        };
        h.start();
        c = h.controller(TestController::defaultHello(), false);
    }
    std::vector<HelperWindowInfo> infos() {
        std::vector<HelperWindowInfo> out;
        // all() returns a vector of its own, so the loop stays valid after the temporary state
        // copy is gone.
        for (const auto& m : c->state().all<HelperMessage::WindowInfo>()) out.push_back(m.info);
        return out;
    }
    bool waitForInfo(const std::function<bool(const HelperWindowInfo&)>& predicate, double seconds = 20) {
        return c->waitFor(
            [&](const TestController::State& state) {
                const auto all = state.all<HelperMessage::WindowInfo>();
                // Looks at the latest report only, so a condition that held briefly between two
                // checks can be missed. The predicate runs under the controller's lock and must
                // not call infos(), which takes it again.
                return !all.empty() && predicate(all.back().info);
            },
            seconds);
    }
};

TEST(WindowsOverTheWire, WindowInfoFollowsTheActiveWindow) {
    ASSERT_TRUE(desktop->entry);
    const auto fixtureWindow = desktop->fixtureWindow();
    ASSERT_NE(fixtureWindow, 0u);
    // Activated before the session starts, as an earlier test may have left another window in
    // front.
    desktop->windows.activate(fixtureWindow);
    WireSession t;
    ASSERT_TRUE(t.waitForInfo([&](const HelperWindowInfo& i) { return i.windowID == fixtureWindow && i.focus; }));
    EXPECT_EQ(t.infos().back().pid, desktop->fixture);
    EXPECT_EQ(t.infos().back().focus->role, "AXTextField");

    // Another application's window comes to the front, then the fixture's again.
    const std::int32_t other = std::int32_t(::getppid());
    // The parent process supplies a live pid that is neither the fixture's nor this process's,
    // which the services report as their own.
    const auto w = desktop->windows.openWindow({{700, 400}, {300, 200}}, other, "other");
    desktop->windows.activate(w);
    EXPECT_TRUE(t.waitForInfo([&](const HelperWindowInfo& i) { return i.windowID == w && i.pid == other; }));
    // The window merely carries that pid and has no focused accessible element behind it, so the
    // report comes without a focus.
    EXPECT_FALSE(t.infos().back().focus);
    desktop->windows.activate(fixtureWindow);
    EXPECT_TRUE(t.waitForInfo([&](const HelperWindowInfo& i) { return i.windowID == fixtureWindow; }));
    // Closed so that later tests on the shared desktop do not find an extra window.
    desktop->windows.closeWindow(w);
}

TEST(WindowsOverTheWire, ATileCommandMovesTheRealWindow) {
    const auto fixtureWindow = desktop->fixtureWindow();
    ASSERT_NE(fixtureWindow, 0u);
    desktop->windows.activate(fixtureWindow);
    WireSession t;
    ASSERT_TRUE(t.waitForInfo([&](const HelperWindowInfo& i) { return i.windowID == fixtureWindow; }));
    // Kept to compare with the frame after the restore command at the end.
    const auto before = t.windows->frame(fixtureWindow);
    ASSERT_TRUE(before);
    // Half of the 1280 pixel width at the full height of 800.
    const Rect left{{0, 0}, {640, 800}};
    // Allows one pixel of difference in each of position and size, so rounding by the window
    // manager does not fail the test.
    const auto near = [](const Rect& a, const Rect& b) {
        return std::abs(a.minX() - b.minX()) <= 1 && std::abs(a.minY() - b.minY()) <= 1 &&
               std::abs(a.width() - b.width()) <= 1 && std::abs(a.height() - b.height()) <= 1;
    };
    t.c->send(HelperMessage{HelperMessage::WindowCommand{C{C::Tile{WindowTileAction::left}}}});
    EXPECT_TRUE(TestDesktop::waitFor([&] { return near(*t.windows->frame(fixtureWindow), left); }));
    // The report that follows the change carries the new frame.
    EXPECT_TRUE(t.waitForInfo([&](const HelperWindowInfo& i) { return i.frame && near(*i.frame, left); }));
    t.c->send(HelperMessage{HelperMessage::WindowCommand{C{C::Tile{WindowTileAction::restore}}}});
    // Restoring is tested here and also hands the window back to later tests where it was.
    EXPECT_TRUE(TestDesktop::waitFor([&] { return near(*t.windows->frame(fixtureWindow), *before); }));
}

// i3 publishes no work area: a tile of a floating window keeps clear of its bar. A tile of a tiled
// window, which i3 keeps in place, is answered with the window's report as it stands.
TEST(WindowsOverTheWire, OnI3ATileKeepsClearOfTheBarAndOneLeftUndoneIsAnswered) {
    if (!I3Desktop::available()) GTEST_SKIP() << "i3 is not installed";
    XvfbServer xvfb(1280, 800);
    // The rule floats windows titled exactly "floating"; the terminal titled "tiled" does not
    // match it and stays in the layout.
    I3Desktop i3(xvfb.display(), "for_window [title=\"^floating$\"] floating enable\n");
    const auto services = [&](std::shared_ptr<Executor> main, std::shared_ptr<MainTimers> timers) {
        WindowServices s;
        s.main = std::move(main);
        s.timers = std::move(timers);
        s.accessibility = std::make_shared<MemoryAccessibility>(); // xterm has no accessibility
        s.windows = makeEwmhWindowSystem(xvfb.display());
        s.trusted = [] { return true; };
        s.ownPid = std::int32_t(::getpid());
        return s;
    };
    auto windows = makeEwmhWindowSystem(xvfb.display());
    // The active window, once that many windows are on screen.
    const auto activeOf = [&](std::size_t count) -> std::optional<std::uint32_t> {
        const auto pid = windows->frontmostPid();
        // The count matters when a second window opens: until both are listed, the active window
        // could still be the first one, and activeOf(2) gives nothing.
        if (pid <= 0 || windows->windows().size() != count) return std::nullopt;
        return windows->focusedWindow(pid);
    };
    TestProcess tiled(xvfb, {"xterm", "-T", "tiled"});
    ASSERT_TRUE(TestDesktop::waitFor([&] { return activeOf(1).has_value(); }, 20));
    const auto tiledWindow = *activeOf(1);
    const auto tiledFrame = windows->frame(tiledWindow);
    ASSERT_TRUE(tiledFrame);

    WireSession t(services, xvfb.display());
    ASSERT_TRUE(t.waitForInfo([&](const HelperWindowInfo& i) { return i.windowID == tiledWindow; }));
    // Counted before the command is sent, so that a later, larger count proves a new report even
    // if its content is unchanged.
    const auto reports = t.infos().size();
    t.c->send(HelperMessage{HelperMessage::WindowCommand{C{C::Tile{WindowTileAction::left}}}});
    EXPECT_TRUE(t.c->waitFor([&](const TestController::State& s) {
        return s.all<HelperMessage::WindowInfo>().size() > reports;
    })) << "no answer";
    // Index reports - 1 is the last report from before the command. The wait above ensured that
    // there was at least one, so the index cannot wrap below zero.
    EXPECT_EQ(t.infos().back(), t.infos()[reports - 1]) << "the window as it was";
    EXPECT_EQ(windows->frame(tiledWindow), tiledFrame);

    TestProcess floating(xvfb, {"xterm", "-T", "floating"});
    // Waits for two windows with one of them active; the check on the ids below makes sure it is
    // the new one.
    ASSERT_TRUE(TestDesktop::waitFor([&] { return activeOf(2).has_value(); }, 20));
    const auto floatingWindow = *activeOf(2);
    ASSERT_NE(floatingWindow, tiledWindow);
    ASSERT_TRUE(t.waitForInfo([&](const HelperWindowInfo& i) { return i.windowID == floatingWindow; }));
    t.c->send(HelperMessage{HelperMessage::WindowCommand{C{C::Tile{WindowTileAction::fill}}}});
    // Right below the bar, as tall as the rest of the screen. (i3 publishes no frame extents and
    // draws its border of a few pixels around what it was given.)
    const double barEnd = i3.bar().maxY();
    ASSERT_GT(barEnd, 0);
    // With a bar ending at 20, the top must be from 20 up to but not including 24, and the height
    // within 4 of 780. The slack leaves room for the border.
    const auto below = [&] {
        const auto f = windows->frame(floatingWindow);
        return f && f->minY() >= barEnd && f->minY() < barEnd + 4 && std::abs(f->height() - (800 - barEnd)) < 4;
    };
    EXPECT_TRUE(TestDesktop::waitFor(below)) << windows->frame(floatingWindow)->minY() << " below a bar ending at " << barEnd;
}

TEST(WindowsOverTheWire, SelectionQueryReportsTheEntrysSelection) {
    ASSERT_TRUE(desktop->entry);
    const auto fixtureWindow = desktop->fixtureWindow();
    desktop->windows.activate(fixtureWindow);
    auto& ax = *desktop->accessibility;
    // The selection is set and confirmed before the session exists, so the query has a settled
    // range to report.
    ASSERT_TRUE(ax.setSelectedRange(*desktop->entry, {4, 2}));
    ASSERT_TRUE(TestDesktop::waitFor([&] { return ax.selectedRange(*desktop->entry) == TextRange{4, 2}; }, 5));
    WireSession t;
    ASSERT_TRUE(t.waitForInfo([&](const HelperWindowInfo& i) { return i.windowID == fixtureWindow && i.focus; }));
    t.c->send(HelperMessage{HelperMessage::WindowCommand{C{C::SelectionQuery{}}}});
    ASSERT_TRUE(t.c->waitFor([](const TestController::State& s) {
        return !s.all<HelperMessage::SelectionInfo>().empty();
    }));
    const auto info = t.c->state().all<HelperMessage::SelectionInfo>().back().info;
    EXPECT_TRUE(info.supported);
    EXPECT_EQ(info.location, 4u);
    EXPECT_EQ(info.length, 2u);
    // The rectangles of "c" and "d", in video pixels (the stream is at the display's size).
    EXPECT_EQ(info.startRect, *ax.characterBounds(*desktop->entry, 4));
    // The end rectangle belongs to the last selected unit, 4 + 2 - 1 = 5, and not to the position
    // after it.
    EXPECT_EQ(info.endRect, *ax.characterBounds(*desktop->entry, 5));

    // Moving the end by a word goes to the end of "cd": the same units the entry reads back.
    t.c->send(HelperMessage{HelperMessage::WindowCommand{C{C::SelectionAdjust{HelperSelectionEnd::end, true, true}}}});
    // The first answer is still in the record, so the test waits for a second one before taking
    // the last.
    ASSERT_TRUE(t.c->waitFor([](const TestController::State& s) {
        return s.all<HelperMessage::SelectionInfo>().size() == 2;
    }));
    const auto adjusted = t.c->state().all<HelperMessage::SelectionInfo>().back().info;
    EXPECT_TRUE(adjusted.supported);
    EXPECT_EQ(adjusted.location, 4u);
    // The start stays at 4, and 4 + 7 = 11 is the length of the entry's text in UTF-16 units, so
    // the selection now reaches its end.
    EXPECT_EQ(adjusted.length, 7u); // "cd efgh"
}

} // namespace
