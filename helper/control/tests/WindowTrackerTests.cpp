/*
 * Checks what DesktopWindowTracker reports about the frontmost process, its window, its focused
 * element and the other windows on a desktop of fakes. start() refreshes at once and sends a
 * report even when nothing changed, so most tests change the fakes, call it again and read the
 * last report. Later refreshes come from a repeating timer or from events gathered over 30 ms, and
 * both move only when a test advances the manual clock. Advances shorter than the 0.2 second tick
 * therefore isolate the event path.
 */
#include "helper/control/DesktopWindowTracker.hpp"
#include "helper/control/tests/WindowFixture.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using veltrik::testing::WindowFixture;

namespace {

constexpr std::int32_t app = 4242;
constexpr std::int32_t other = 4343;

struct TrackerTest : ::testing::Test {
    WindowFixture f;
    // Built from the fixture above it, which must stay declared first.
    std::shared_ptr<DesktopWindowTracker> tracker = DesktopWindowTracker::make(f.services());
    std::vector<HelperWindowInfo> reports;

    void SetUp() override {
        // One video pixel to a point, so reported frames equal the desktop's own unless a test
        // changes the mapping.
        tracker->mapping = {{1440, 900}, {0, 0}, {1440, 900}};
        tracker->onInfo = [this](const HelperWindowInfo& info) { reports.push_back(info); };
        f.desktop->names[app] = "Editor";
        f.addWindow(11, app, {{100, 100}, {800, 600}});
        f.activate(app, 11);
    }
};

TEST_F(TrackerTest, RefreshRequestsWithin30msCollapseIntoOne) {
    tracker->start();
    // The refresh made by start() has already read the list, so the test counts from here.
    const int before = f.desktop->listReads;
    tracker->scheduleRefresh();
    f.main->advance(0.01);
    tracker->scheduleRefresh();
    // Now 29 ms after the first request. The second request came at 10 ms and must not restart the
    // delay: the refresh is due at 30 ms, not at 40.
    f.main->advance(0.019);
    EXPECT_EQ(f.desktop->listReads, before);
    // At 31 ms the one refresh has run. The periodic tick is still far off and cannot account for
    // the read.
    f.main->advance(0.002);
    EXPECT_EQ(f.desktop->listReads, before + 1);
    // Once it ran, a new request schedules a new refresh.
    tracker->scheduleRefresh();
    f.main->advance(0.031);
    EXPECT_EQ(f.desktop->listReads, before + 2);
}

TEST_F(TrackerTest, ReportsOnlyChangesAndStartResendsTheCurrentOne) {
    tracker->start();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].appName, "Editor");
    EXPECT_EQ(reports[0].pid, app);
    EXPECT_EQ(reports[0].windowID, 11u);
    EXPECT_EQ(reports[0].frame, (Rect{{100, 100}, {800, 600}}));
    f.main->advance(1.0); // five timer ticks on an unchanged screen
    EXPECT_EQ(reports.size(), 1u);
    // Sends the same report again, so that whoever starts the tracker gets the current state
    // without waiting for a change.
    tracker->start();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], reports[0]);
    // A moved window is seen by the next tick.
    f.desktop->find(11)->frame->origin = {150, 100};
    f.desktop->find(11)->entry.bounds->origin = {150, 100};
    f.main->advance(0.2);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].frame->origin, (Point{150, 100}));
}

TEST_F(TrackerTest, FocusSerialFollowsElementAndRole) {
    const auto a = f.focusText(app);
    MemoryAccessibility::Node sameRole;
    sameRole.pid = app;
    sameRole.role = "AXTextField";
    // Differs from the first element in identity but not in role, so that each can be changed on
    // its own in the steps below.
    const auto b = f.ax->add(sameRole);
    tracker->start();
    ASSERT_TRUE(reports.back().focus);
    const auto first = reports.back().focus->serial;

    struct Step {
        const char* what;
        std::function<void()> change;
        std::uint32_t serialStep;
        bool hasFocus;
    };
    // The serial rises by one when the element or its role changes and when the focus goes away.
    // Counted from the first serial, the steps end at 0, 1, 2, 3, 3 and 4, so returning to the
    // first element gives a new serial and not its old one.
    const Step steps[] = {
        {"same element again", [] {}, 0, true},
        {"another element with the same role", [&] { f.ax->setFocus(app, b); }, 1, true},
        {"the same element with a changed role", [&] { f.ax->node(b).role = "AXTextArea"; }, 1, true},
        {"focus gone", [&] { f.ax->setFocus(app, std::nullopt); }, 1, false},
        {"still no focus", [] {}, 0, false},
        {"focus back on the first", [&] { f.ax->setFocus(app, a); }, 1, true},
    };
    // The expected serial. It also counts the step that loses the focus, though no report can show
    // the value there.
    std::uint32_t serial = first;
    for (const auto& step : steps) {
        step.change();
        tracker->start();
        serial += step.serialStep;
        // Fetched anew in each round: the vector grows with each start and may move its elements.
        const auto& report = reports.back();
        ASSERT_EQ(report.focus.has_value(), step.hasFocus) << step.what;
        if (report.focus) {
            EXPECT_EQ(report.focus->serial, serial) << step.what;
        }
    }
}

TEST_F(TrackerTest, TitleBarFollowsTheCloseButton) {
    struct Case {
        std::optional<double> closeCentre; // below the window's top
        double height;
    };
    // The height is twice the distance from the window's top to the button's centre, kept between
    // 22 and 80: 8 gives 16 and is raised to 22, 30 gives 60, and 50 gives 100 and is cut to 80.
    // Without a button it is 28.
    const Case cases[] = {{8, 22}, {30, 60}, {50, 80}, {11, 22}, {std::nullopt, 28}};
    for (const auto& c : cases) {
        auto* w = f.desktop->find(11);
        // The button is 14 points high and the window's top is at 100, so a centre 30 points down
        // puts the button's top at 100 + 30 - 7 = 123.
        if (c.closeCentre) w->closeButton = Rect{{860, 100 + *c.closeCentre - 7}, {14, 14}};
        else w->closeButton.reset();
        tracker->start();
        ASSERT_TRUE(reports.back().titleBar);
        EXPECT_EQ(*reports.back().titleBar, (Rect{{100, 100}, {800, c.height}}))
            << (c.closeCentre ? *c.closeCentre : -1);
    }
}

TEST_F(TrackerTest, WindowListKeepsOnlyNormalVisibleWindowsOfOthers) {
    f.desktop->stack.clear();
    // The fixture's own helper fills in a pid, layer 0 and bounds. Here each of these can be left
    // out, to test how an incomplete entry is treated.
    const auto add = [&](std::uint32_t id, std::optional<std::int32_t> pid, std::optional<int> layer,
                         std::optional<double> alpha, std::optional<Rect> bounds) {
        MemoryWindowSystem::Window w;
        w.entry = {id, pid, layer, alpha, bounds};
        w.frame = bounds;
        f.desktop->stack.push_back(w);
    };
    const Rect r{{0, 0}, {200, 200}};
    add(1, app, 0, std::nullopt, r);                     // no alpha: kept
    add(2, app, 0, 0.01, r);                             // alpha 0.01: out
    add(3, app, 0, 0.02, r);                             // kept
    add(4, app, 0, std::nullopt, Rect{{0, 0}, {39, 200}}); // too narrow
    add(5, app, 0, std::nullopt, Rect{{0, 0}, {200, 39}}); // too low
    add(6, app, 0, std::nullopt, Rect{{0, 0}, {40, 40}});  // smallest kept
    add(7, app, 20, std::nullopt, r);                    // a dock
    add(8, app, std::nullopt, std::nullopt, r);          // no layer
    add(9, f.own, 0, std::nullopt, r);                   // the helper's own
    add(10, std::nullopt, 0, std::nullopt, r);           // no owner
    add(12, other, 0, std::nullopt, std::nullopt);       // no bounds
    // A hundred more acceptable windows, enough to go past the limit of the list.
    for (std::uint32_t id = 100; id < 200; ++id) add(id, other, 0, std::nullopt, r);
    f.activate(app, 1);
    tracker->start();
    const auto& windows = reports.back().windows;
    // The list stops at 60: windows 1, 3 and 6 and then 57 of the hundred, ids 100 to 156. They
    // keep the order of the stack.
    ASSERT_EQ(windows.size(), 60u);
    EXPECT_EQ(windows[0].id, 1u);
    EXPECT_EQ(windows[1].id, 3u);
    EXPECT_EQ(windows[2].id, 6u);
    EXPECT_EQ(windows[3].id, 100u);
    EXPECT_EQ(windows.back().id, 156u);
}

TEST_F(TrackerTest, WindowIdMatchesTheFrameWithinThreePoints) {
    f.desktop->stack.clear();
    // In front of the active window and of the same process, so it is the one chosen when no
    // bounds match the active frame.
    auto& first = f.addWindow(21, app, {{500, 500}, {300, 300}});
    (void)first;
    auto& framed = f.addWindow(22, app, {{100, 100}, {800, 600}});
    framed.entry.bounds = Rect{{102, 98}, {800, 600}}; // list bounds 2 points off the frame
    f.activate(app, 22);
    tracker->start();
    EXPECT_EQ(reports.back().windowID, 22u);
    // Exactly 3 points off no longer matches, so the difference has to stay below 3.
    f.desktop->find(22)->entry.bounds = Rect{{103, 100}, {800, 600}};
    tracker->start();
    EXPECT_EQ(reports.back().windowID, 21u); // the first window of the process
}

TEST_F(TrackerTest, HelperInFrontOrUntrustedReportsNoWindowOrFocus) {
    f.focusText(app);
    f.addWindow(31, f.own, {{0, 0}, {400, 400}});
    f.desktop->names[f.own] = "Helper";
    f.activate(f.own, 31);
    tracker->start();
    // A copy and not a reference, because the next start adds to the vector.
    auto report = reports.back();
    EXPECT_EQ(report.pid, f.own);
    EXPECT_EQ(report.windowID, 0u);
    EXPECT_FALSE(report.frame);
    EXPECT_FALSE(report.titleBar);
    EXPECT_FALSE(report.focus);
    ASSERT_EQ(report.windows.size(), 1u); // the helper's own window is never listed
    EXPECT_EQ(report.windows[0].id, 11u);

    f.activate(app, 11);
    // The name, the pid and the window list do not depend on trust. The active window's id and
    // frame, the focus and the observer do.
    f.trusted = false;
    tracker->start();
    report = reports.back();
    EXPECT_EQ(report.appName, "Editor");
    EXPECT_EQ(report.pid, app);
    EXPECT_EQ(report.windowID, 0u);
    EXPECT_FALSE(report.frame);
    EXPECT_FALSE(report.focus);
    EXPECT_EQ(report.windows.size(), 1u);
    EXPECT_FALSE(tracker->observing());
}

TEST_F(TrackerTest, WithoutTheAccessibilityBusTheWindowsAreStillReported) {
    f.focusText(app);
    // Only the focus comes from the accessibility side here. The frame and the id come from the
    // window system and must survive its loss.
    f.ax->reachable = false;
    tracker->start();
    const auto& report = reports.back();
    EXPECT_FALSE(report.focus);
    EXPECT_EQ(report.windowID, 11u);
    EXPECT_TRUE(report.frame);
    EXPECT_EQ(report.windows.size(), 1u);
}

TEST_F(TrackerTest, FramesAreVideoPixelsOfTheMapping) {
    const auto element = f.focusText(app);
    // 2880 / 1440 = 2 pixels to a point, applied to origins and sizes alike: the window's (100,
    // 100) becomes (200, 200) and its 800 × 600 becomes 1600 × 1200.
    tracker->mapping = {{2880, 1800}, {0, 0}, {1440, 900}};
    tracker->start();
    const auto& report = reports.back();
    EXPECT_EQ(report.pixelsPerPoint, 2.0);
    EXPECT_EQ(report.frame, (Rect{{200, 200}, {1600, 1200}}));
    ASSERT_TRUE(report.focus);
    EXPECT_EQ(report.focus->frame, (Rect{{200, 400}, {600, 48}}));
    EXPECT_TRUE(report.focus->isTextInput);
    EXPECT_EQ(report.focus->role, "AXTextField");
    // The node is still marked editable, so it is the role that decides whether it counts as a
    // text input.
    f.ax->node(element).role = "AXButton";
    tracker->start();
    EXPECT_FALSE(reports.back().focus->isTextInput);
}

TEST_F(TrackerTest, EventsScheduleARefreshAndNeverOutliveTheTracker) {
    f.focusText(app);
    tracker->start();
    ASSERT_TRUE(tracker->observing());
    const int before = f.desktop->listReads;
    // An accessibility event and a change of the active window share one pending refresh, as
    // direct requests do.
    f.ax->emit(app);
    f.desktop->activationChanged();
    f.main->advance(0.031);
    EXPECT_EQ(f.desktop->listReads, before + 1); // both requests, one refresh

    tracker->stop();
    tracker->stop(); // idempotent
    EXPECT_FALSE(tracker->observing());
    f.ax->emit(app);
    f.desktop->activationChanged();
    // Long enough for five ticks and for any delayed refresh, so a timer left running would show
    // in the count.
    f.main->advance(1.0);
    EXPECT_EQ(f.desktop->listReads, before + 1); // no timer, no observers

    tracker->start();
    std::weak_ptr<DesktopWindowTracker> weak = tracker;
    tracker.reset();
    // Fails if a timer or an observer still holds a strong reference, which would keep a started
    // tracker alive after its owner let go.
    EXPECT_TRUE(weak.expired());
    f.ax->emit(app); // the watches went with the tracker
    f.desktop->activationChanged();
    f.main->advance(1.0);
}

TEST_F(TrackerTest, ObserverFollowsTheFrontmostProcess) {
    f.addWindow(41, other, {{0, 0}, {300, 300}});
    tracker->start();
    EXPECT_TRUE(tracker->observing());
    f.activate(other, 41);
    // No activation event is sent, so it is the tick that finds the new frontmost process and
    // moves the observer to it.
    f.main->advance(0.2);
    const int before = f.desktop->listReads;
    f.ax->emit(app); // the old frontmost process is no longer watched
    // Longer than the 30 ms delay but short of the next tick at 0.4 seconds, so a read here could
    // only come from the old process's event.
    f.main->advance(0.05);
    EXPECT_EQ(f.desktop->listReads, before);
    f.ax->emit(other);
    f.main->advance(0.031);
    EXPECT_EQ(f.desktop->listReads, before + 1);
}

} // namespace
