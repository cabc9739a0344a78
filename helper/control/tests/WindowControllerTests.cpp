/*
 * Feeds window commands to DesktopWindowController on a desktop of fakes and checks the frames
 * written, the restore history, the callbacks and the answers about a text selection. Tiles and
 * restores act inside handle(), while move and resize updates wait for an apply, which comes from
 * the manual main queue or from the end of the gesture. The fixture sets up one window in front
 * with a one-to-one mapping; the selection tests put a text field on top of that. The last two
 * tests change process-wide state (console stream, logging flag, configuration directory) and put
 * it back before they end.
 */
#include "helper/base/Console.hpp"
#include "helper/control/DesktopWindowController.hpp"
#include "helper/control/tests/WindowFixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace veltrik;
using veltrik::testing::WindowFixture;
using C = HelperWindowCommand;

namespace {

constexpr std::int32_t app = 5151;
// The centre is (500, 400), the point that resizes of this frame keep in place.
const Rect start{{100, 100}, {800, 600}};
// The screen is 1440 × 900 with a 25-point panel on top, so a half is 1440 / 2 = 720 wide and 900
// - 25 = 875 high.
const Rect leftHalf{{0, 25}, {720, 875}};
const Rect rightHalf{{720, 25}, {720, 875}};

struct ControllerTest : ::testing::Test {
    // Must stay declared before the controller: members are initialised in order and the
    // controller is built from f.services(). The reverse order of destruction also keeps the
    // fixture alive for the trust callback, which holds a pointer to it.
    WindowFixture f;
    std::shared_ptr<DesktopWindowController> controller = DesktopWindowController::make(f.services());
    int changes = 0;
    std::vector<HelperSelectionInfo> answers;

    void SetUp() override {
        // Video size, screen origin and screen size. With equal sizes one video pixel is one
        // point, so offsets in the tests read as points unless a test sets another mapping.
        controller->mapping = {{1440, 900}, {0, 0}, {1440, 900}};
        controller->onChanged = [this] { ++changes; };
        controller->onSelection = [this](const HelperSelectionInfo& info) { answers.push_back(info); };
        f.addWindow(11, app, start);
        f.activate(app, 11);
    }
    // Takes the inner command, so that a test can write send({WindowTileAction::left}).
    void send(C::Tile t) { controller->handle(C{t}); }
    // Returns a copy, which stays valid when the desktop changes. Neither the lookup nor the
    // optional frame is checked, so the window must exist and have a frame.
    Rect frameOf(std::uint32_t id) { return *f.desktop->find(id)->frame; }
    // Picks out the writes that carry a position, since a write may leave it unset. The copies let
    // a test count moves apart from other writes.
    std::vector<MemoryWindowSystem::Write> positionWrites() {
        std::vector<MemoryWindowSystem::Write> out;
        for (const auto& w : f.desktop->writes)
            if (w.position) out.push_back(w);
        return out;
    }
};

TEST_F(ControllerTest, MovesCoalesceIntoOneWriteOfTheLastOffset) {
    // The three offsets all count from the frame at the begin, not from one another. Only the last
    // one matters: 100 - 100.5 = -0.5 and 100 - 9.5 = 90.5, before rounding.
    controller->handle(C{C::MoveBegin{}});
    controller->handle(C{C::MoveTo{10, 5}});
    controller->handle(C{C::MoveTo{20, 7}});
    controller->handle(C{C::MoveTo{-100.5, -9.5}});
    EXPECT_TRUE(f.desktop->writes.empty());
    f.main->runReady();
    ASSERT_EQ(positionWrites().size(), 1u);
    // Halves round away from zero.
    EXPECT_EQ(*positionWrites()[0].position, (Point{-1, 91}));
    // The queue has already applied the last offset, so the end must not write it again, though it
    // still reports a change.
    controller->handle(C{C::MoveEnd{}});
    EXPECT_EQ(positionWrites().size(), 1u); // nothing pending any more
    f.main->runReady();                     // nor queued
    EXPECT_EQ(positionWrites().size(), 1u);
    EXPECT_EQ(changes, 2); // the apply and the end
}

TEST_F(ControllerTest, DoubleDensityHalvesOffsetsAndSizes) {
    // Two video pixels to a point: the offset (40, 60) becomes (20, 30), which takes the origin
    // from (100, 100) to (120, 130).
    controller->mapping = {{2880, 1800}, {0, 0}, {1440, 900}};
    controller->handle(C{C::MoveBegin{}});
    controller->handle(C{C::MoveTo{40, 60}});
    // The queue is not run in this test, so the end itself has to apply the pending offset.
    controller->handle(C{C::MoveEnd{}});
    EXPECT_EQ(frameOf(11).origin, (Point{120, 130}));

    controller->handle(C{C::SizeBegin{}});
    // Becomes 100 × 50 points. Half of that growth goes to each side: 120 - 50 = 70 and 130 - 25 =
    // 105.
    controller->handle(C{C::SizeTo{200, 100}});
    controller->handle(C{C::SizeEnd{}});
    // 100 × 50 points larger around the same centre.
    EXPECT_EQ(frameOf(11), (Rect{{70, 105}, {900, 650}}));
}

TEST_F(ControllerTest, AnUpdateBeforeItsBeginWaitsForTheNextApply) {
    // There is no start frame yet to add the offset to. It is kept rather than dropped, and the
    // begin and end below apply it without another update: 100 + 10 and 100 + 6.
    controller->handle(C{C::MoveTo{10, 6}});
    f.main->runReady();
    EXPECT_TRUE(f.desktop->writes.empty());
    controller->handle(C{C::MoveBegin{}});
    controller->handle(C{C::MoveEnd{}});
    EXPECT_EQ(frameOf(11).origin, (Point{110, 106}));

    // The same for a size: 800 + 100 by 600 + 50, with the origin moved back by half the growth,
    // from (110, 106) to (60, 81).
    controller->handle(C{C::SizeTo{100, 50}});
    f.main->runReady();
    EXPECT_EQ(frameOf(11).size, (Size{800, 600}));
    controller->handle(C{C::SizeBegin{}});
    controller->handle(C{C::SizeEnd{}});
    EXPECT_EQ(frameOf(11), (Rect{{60, 81}, {900, 650}}));
}

TEST_F(ControllerTest, AMoveAndResizeKeepsAGripAndTheTopOnScreen) {
    controller->handle(C{C::SizeBegin{}});
    // Unclamped, the origin would be (-4900, -4900). The limits are 100 - 800 = -700 across and 25
    // down.
    controller->handle(C{C::TransformTo{-5000, -5000, 0, 0}});
    f.main->runReady();
    // 100 points of the width stay at the left edge; the top stays at the panel's bottom.
    EXPECT_EQ(frameOf(11), (Rect{{-700, 25}, {800, 600}}));
    // Counted from the frame at the begin, not from the clamped one: x is 100 + 20 - 100 / 2 = 70
    // and y is 100 + 10 = 110. An update that pushes the window off the screen therefore leaves no
    // error behind in the next.
    controller->handle(C{C::TransformTo{20, 10, 100, 0}});
    controller->handle(C{C::SizeEnd{}});
    EXPECT_EQ(frameOf(11), (Rect{{70, 110}, {900, 600}}));
}

TEST_F(ControllerTest, ResizePlacesTheWindowByTheSizeItTook) {
    // The fake enforces this size on writes, as an application with a smallest window size would.
    f.desktop->find(11)->minimumSize = {700, 550};
    controller->handle(C{C::SizeBegin{}});
    controller->handle(C{C::SizeTo{-400, -300}}); // asks for 400 × 300
    f.main->runReady();
    // The application kept 700 × 550; centred on the old centre by that size.
    EXPECT_EQ(frameOf(11), (Rect{{150, 125}, {700, 550}}));
}

TEST_F(ControllerTest, RestoreAfterTwoTilesReturnsTheFrameBeforeTheFirst) {
    send({WindowTileAction::left});
    EXPECT_EQ(frameOf(11), leftHalf);
    // Tiling again to the same place must not overwrite the remembered frame with the tiled one,
    // or the restore would end at the left half. It still counts as a change: two tiles and a
    // restore make three.
    send({WindowTileAction::left});
    send({WindowTileAction::restore});
    EXPECT_EQ(frameOf(11), start);
    EXPECT_TRUE(controller->history().empty());
    EXPECT_EQ(changes, 3);
}

TEST_F(ControllerTest, RestoreAfterADragReturnsThePositionAfterTheDrag) {
    send({WindowTileAction::left});
    auto* w = f.desktop->find(11);
    // The tile put the origin at (0, 25), so this is 50 and 35 points away. The controller takes
    // the window as placed by the user, and the next tile remembers this frame instead of the one
    // from before the first tile.
    w->frame->origin = {50, 60}; // dragged by hand more than 4 points
    const Rect dragged = *w->frame;
    send({WindowTileAction::right});
    EXPECT_EQ(frameOf(11), rightHalf);
    send({WindowTileAction::restore});
    EXPECT_EQ(frameOf(11), dragged);
}

TEST_F(ControllerTest, RestoreOfAnUnplacedWindowDoesNothing) {
    send({WindowTileAction::restore});
    EXPECT_TRUE(f.desktop->writes.empty());
    EXPECT_EQ(changes, 0);
}

TEST_F(ControllerTest, RestoreAfterAGestureResizeReturnsTheFrameBeforeIt) {
    controller->handle(C{C::SizeBegin{}});
    controller->handle(C{C::SizeTo{100, 100}});
    controller->handle(C{C::SizeEnd{}});
    // Guards the test itself: without a real resize the restore below would pass without doing
    // anything.
    ASSERT_NE(frameOf(11), start);
    send({WindowTileAction::restore});
    EXPECT_EQ(frameOf(11), start);
}

TEST_F(ControllerTest, TheFiftyFirstWindowForgetsTheFirst) {
    // Drops the window from SetUp, so that ids 1 to 51 are the only ones that enter the history.
    f.desktop->stack.clear();
    for (std::uint32_t id = 1; id <= 51; ++id) {
        f.addWindow(id, app, start);
        f.activate(app, id);
        send({WindowTileAction::left});
    }
    // The history holds 50 windows with the oldest in front. The 51st entry pushed out window 1,
    // which leaves window 2 first.
    ASSERT_EQ(controller->history().size(), 50u);
    EXPECT_EQ(controller->history().front().window.window, 2u);
    f.activate(app, 1);
    // Window 1 stays at the left half after its restore, so the count of writes, not a frame,
    // shows that nothing was attempted.
    const auto writes = f.desktop->writes.size();
    send({WindowTileAction::restore});
    EXPECT_EQ(f.desktop->writes.size(), writes); // forgotten: nothing to restore
    f.activate(app, 2);
    send({WindowTileAction::restore});
    EXPECT_EQ(frameOf(2), start);
}

TEST_F(ControllerTest, HistoryForgetsDestroyedAndReusedWindows) {
    send({WindowTileAction::left});
    ASSERT_EQ(controller->history().size(), 1u);
    // The window closes and X hands its id to another process's new window.
    f.desktop->destroy(11);
    // The same id with another pid. Matching by id alone would move this new window to the old
    // window's frame.
    f.addWindow(11, app + 1, {{300, 300}, {400, 300}});
    f.activate(app + 1, 11);
    send({WindowTileAction::restore});
    EXPECT_EQ(frameOf(11), (Rect{{300, 300}, {400, 300}}));
    EXPECT_TRUE(controller->history().empty());
    // Only the tile counted: a restore that finds no entry for the window reports no change.
    EXPECT_EQ(changes, 1);
}

// A command that the window manager leaves undone (the window stays where it was, as i3 keeps
// its tiled windows) is told through onUndone, so the controller hears of it; one carried out, or
// one that asks for no change, is not.
TEST_F(ControllerTest, ACommandLeftUndoneIsToldAndOneCarriedOutIsNot) {
    const std::vector<C> tileLeft{C{C::Tile{WindowTileAction::left}}};
    const std::vector<C> restore{C{C::Tile{WindowTileAction::restore}}};
    // The queue runs after each command below, so the offset is applied before the end arrives. A
    // gesture that is ignored must still be told once, not once for the apply and again for the
    // end.
    const std::vector<C> move{C{C::MoveBegin{}}, C{C::MoveTo{40, 30}}, C{C::MoveEnd{}}};
    const std::vector<C> resize{C{C::SizeBegin{}}, C{C::SizeTo{100, 60}}, C{C::SizeEnd{}}};
    struct Row {
        const char* name;
        bool tiledFirst;   // tiled left (and carried out) before the commands
        bool ignores;      // the window manager ignores the commands
        std::vector<C> commands;
        int undone;
    };
    const Row rows[] = {
        {"a tile carried out", false, false, tileLeft, 0},
        {"a tile left undone", false, true, tileLeft, 1},
        {"a tile to where the window is", true, true, tileLeft, 0},
        {"a restore carried out", true, false, restore, 0},
        {"a restore left undone", true, true, restore, 1},
        {"a move carried out", false, false, move, 0},
        {"a move left undone", false, true, move, 1},
        {"a move of nothing", false, true, {C{C::MoveBegin{}}, C{C::MoveEnd{}}}, 0},
        {"a resize carried out", false, false, resize, 0},
        {"a resize left undone", false, true, resize, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Put back for each row, since the rows share one desktop. Frame and list bounds are
        // separate values in the fake and are reset together.
        auto* window = f.desktop->find(11);
        window->ignoresWrites = false;
        window->frame = window->entry.bounds = start;
        // A new controller for each row starts with an empty history, so a tile from an earlier
        // row cannot give a restore something to do.
        auto fresh = DesktopWindowController::make(f.services());
        fresh->mapping = controller->mapping;
        int undone = 0;
        fresh->onUndone = [&] { ++undone; };
        if (row.tiledFirst) fresh->handle(C{C::Tile{WindowTileAction::left}});
        // Set only after the first tile, which has to be carried out: otherwise the restore rows
        // would have no changed frame to return from.
        window->ignoresWrites = row.ignores;
        for (const auto& command : row.commands) {
            fresh->handle(command);
            f.main->runReady();
        }
        EXPECT_EQ(undone, row.undone);
    }
}

TEST_F(ControllerTest, HelperInFrontOrUntrustedMovesNothing) {
    // The window of SetUp stays on the desktop behind this one. The controller must not fall back
    // to it when the helper itself is in front.
    f.addWindow(31, f.own, start);
    f.activate(f.own, 31);
    send({WindowTileAction::left});
    controller->handle(C{C::MoveBegin{}});
    controller->handle(C{C::MoveTo{50, 50}});
    controller->handle(C{C::MoveEnd{}});
    f.activate(app, 11);
    // The trust callback reads this flag when it is called, so the change reaches the controller
    // that was built earlier.
    f.trusted = false;
    send({WindowTileAction::left});
    controller->handle(C{C::SizeBegin{}});
    controller->handle(C{C::SizeEnd{}});
    f.main->runReady();
    EXPECT_TRUE(f.desktop->writes.empty());
}

// A text field "Hello world" whose characters are 10 points wide from x = 100.
struct SelectionTest : ControllerTest {
    std::int64_t field = 0;
    void SetUp() override {
        // Has to run first: it adds the window and connects the callback that fills the answers.
        ControllerTest::SetUp();
        field = f.focusText(app);
        auto& n = f.ax->node(field);
        n.value = AccessibleValue{std::string("Hello world")};
        n.selection = TextRange{0, 0};
        // Character i spans 100 + 10i to 110 + 10i, so the last one, index 10, ends at x = 210.
        for (std::int64_t i = 0; i < 11; ++i) n.characterBounds[i] = Rect{{100 + 10.0 * i, 200}, {10, 20}};
        // Gives the character under a point, not the nearest caret: x = 156 gives (156 - 100) / 10
        // = 5.6, cut to 5. Points outside the text are clamped to the first or last character.
        n.rangeAt = [](Point p) -> std::optional<TextRange> {
            const auto i = std::int64_t((p.x - 100) / 10);
            return TextRange{std::clamp<std::int64_t>(i, 0, 10), 1};
        };
    }
};

TEST_F(SelectionTest, EveryCommandIsAnsweredWithoutTrust) {
    f.trusted = false;
    controller->handle(C{C::SelectionSet{HelperSelectionEnd::end, 150, 210}});
    controller->handle(C{C::SelectionAdjust{HelperSelectionEnd::end, true, true}});
    controller->handle(C{C::SelectionQuery{}});
    // One answer for each command, even when nothing can be read, so that a requester is not left
    // waiting.
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& a : answers) EXPECT_EQ(a, HelperSelectionInfo{});
    EXPECT_EQ(f.ax->selectionWrites, 0);
}

TEST_F(SelectionTest, SetPlacesTheEndAtTheCaretNearestThePoint) {
    // x = 156 is in the right half of character 5: the caret goes after it.
    controller->handle(C{C::SelectionSet{HelperSelectionEnd::end, 156, 210}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(f.ax->node(field).selection, (TextRange{0, 6}));
    EXPECT_TRUE(answers[0].supported);
    EXPECT_EQ(answers[0].location, 0u);
    EXPECT_EQ(answers[0].length, 6u);
    EXPECT_EQ(answers[0].startRect, (Rect{{100, 200}, {10, 20}}));
    // The rectangle of the last selected character, index 5, not of the caret after it.
    EXPECT_EQ(answers[0].endRect, (Rect{{150, 200}, {10, 20}}));
    // Exactly on a character's middle: the character's own index.
    controller->handle(C{C::SelectionSet{HelperSelectionEnd::start, 135, 210}});
    // Moving the start keeps the end at 6, so the length shrinks to 6 - 3 = 3.
    EXPECT_EQ(f.ax->node(field).selection, (TextRange{3, 3}));
}

TEST_F(SelectionTest, SetWithoutACaretAtThePointWritesNothingAndStillAnswers) {
    f.ax->node(field).selection = TextRange{2, 3};
    // Without this lookup a point cannot be turned into a character. The answer then describes the
    // selection as it stands: characters 2 to 4, whose first and last rectangles begin at x = 120
    // and x = 140.
    f.ax->node(field).rangeAt = nullptr;
    controller->handle(C{C::SelectionSet{HelperSelectionEnd::end, 156, 210}});
    EXPECT_EQ(f.ax->selectionWrites, 0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (HelperSelectionInfo{true, 2, 3, {{120, 200}, {10, 20}}, {{140, 200}, {10, 20}}}));
}

TEST_F(SelectionTest, AdjustMovesByWordsAndChecksTheReadBack) {
    // From the empty selection at 0 the end goes to 5, after "Hello", and then to 11, the end of
    // the text.
    controller->handle(C{C::SelectionAdjust{HelperSelectionEnd::end, true, true}});
    controller->handle(C{C::SelectionAdjust{HelperSelectionEnd::end, true, true}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].length, 5u);
    EXPECT_TRUE(answers[1].supported);
    EXPECT_EQ(answers[1].location, 0u);
    EXPECT_EQ(answers[1].length, 11u);

    // An application that takes the write and keeps its own selection.
    f.ax->node(field).ignoresWrites = true;
    controller->handle(C{C::SelectionAdjust{HelperSelectionEnd::start, false, true}});
    // The selection read back is not the one that was written, so the answer is the empty record
    // and not a claim of success.
    EXPECT_EQ(answers.back(), HelperSelectionInfo{});
}

TEST_F(SelectionTest, QueryWithoutFocusOrTextIsTheEmptyRecord) {
    f.ax->setFocus(app, std::nullopt);
    controller->handle(C{C::SelectionQuery{}});
    controller->handle(C{C::SelectionAdjust{HelperSelectionEnd::end, false, true}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], HelperSelectionInfo{});
    EXPECT_EQ(answers[1], HelperSelectionInfo{});
}

TEST(MissionControl, RunsTheOverviewCommandOrSaysItIsMissing) {
    WindowFixture f;
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("veltrik-overview-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto log = dir / "console.txt";
    std::FILE* out = std::fopen(log.c_str(), "w");
    ASSERT_NE(out, nullptr);
    setConsoleStream(out);
    const bool wasLogging = consoleLogging;
    const auto run = [&](std::vector<std::string> command, bool logging) {
        consoleLogging = logging;
        // The command is part of the services, so each run builds a controller of its own.
        auto services = f.services();
        services.overviewCommand = std::move(command);
        DesktopWindowController::make(services)->handle(C{C::MissionControl{}});
        std::fflush(out);
    };
    run({}, false);
    run({}, true);
    run({(dir / "missing").string()}, true);
    // A command is run as an argument vector: the argument is never read by a shell.
    const auto marker = dir / "marker; touch injected";
    run({"touch", marker.string()}, true);
    // The command may still be running when handle() returns, so the marker is awaited for up to
    // 200 × 10 ms = 2 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    consoleLogging = wasLogging;
    // The console has to leave the file before it is closed, or later output would go to a closed
    // stream.
    setConsoleStream(stdout);
    std::fclose(out);
    EXPECT_TRUE(std::filesystem::exists(marker));
    // A shell would have split the argument at the semicolon and created this file in the current
    // directory.
    EXPECT_FALSE(std::filesystem::exists("injected"));
    std::ifstream in(log);
    std::vector<std::string> lines;
    // Cuts off the prefix that ends at the first "] " and keeps the message.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    // Three runs have no command that can start, but the first has logging off, so two lines
    // remain. The run that succeeds logs nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{"Mission Control.app not found", "Mission Control.app not found"}));
    std::filesystem::remove_all(dir);
}

TEST(MissionControl, TheOverviewCommandIsASetting) {
    const auto dir = std::filesystem::temp_directory_path() / ("veltrik-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "VeltrikHelper");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because setenv may invalidate the pointer that getenv returned. Later the
    // pointer only tells whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // setting is read. Each call replaces the earlier content.
    const auto write = [&](const std::string& text) { std::ofstream(dir / "VeltrikHelper" / "defaults.json") << text; };
    struct Case {
        const char* file;
        std::vector<std::string> command;
    };
    // Only an array made up entirely of strings counts as a command. One wrong element rejects the
    // whole array: ["rofi", 3] does not become a plain "rofi".
    const Case cases[] = {
        {R"({"overviewCommand": ["rofi", "-show", "window"], "cloudRelay.enabled.v20": true})", {"rofi", "-show", "window"}},
        {R"({"cloudRelay.enabled.v20": true})", {}},
        {R"({"overviewCommand": "rofi -show window"})", {}}, // a text is not split by a shell's rules
        {R"({"overviewCommand": ["rofi", 3]})", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        write(c.file);
        EXPECT_EQ(WindowServices::overviewCommandSetting(), c.command) << c.file;
    }
    std::filesystem::remove_all(dir);
    // With the file and its directory gone the setting is empty, just as when the key is absent.
    EXPECT_TRUE(WindowServices::overviewCommandSetting().empty());
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
