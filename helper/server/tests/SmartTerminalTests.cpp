// Smart selection of text that only the screen shows: a terminal on Xorg with the dummy driver and
// openbox, captured by the real screen capture and streamed over TLS, through display-mode
// switches and in the screen states terminals show (a selection left highlighted, the block cursor,
// a prompt, a dark theme, small fonts). The program in the terminal reports every interrupt and
// every byte typed into it or reported by the terminal.
#include "core/smart/FuzzyWords.hpp"
#include "helper/control/tests/XorgBigUI.hpp"
#include "helper/server/tests/TerminalRig.hpp"
#include "helper/smart/SmartTexts.hpp"
#include "platform/atspi/MemoryAccessibility.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/TestDesktop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

using namespace veltrik;
using namespace veltrik::testing;
using M = HelperMessage;
using Method = SmartSelectResult::Method;

namespace {

// How the terminal looks and what its program shows (the fixture's arguments; none: the zoo notes).
struct TerminalLook {
    int points = 18;
    bool dark = false;
    std::vector<std::string> fixture = {};
    std::vector<std::string> options = {}; // further xterm options (colours)
    bool windowManager = true;             // false: no window manager, as on a bare X server
};

// A helper streaming a real screen with real smart selection, and an xterm running the fixture.
struct TerminalDesktop {
    std::string display;
    std::optional<TestDesktop> desktop;
    XorgBigUI x;
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("smart-terminal-" + std::to_string(::getpid()));
    std::unique_ptr<TestProcess> xterm;
    std::shared_ptr<RecordingRecognizer> recognizer = std::make_shared<RecordingRecognizer>();
    std::shared_ptr<SmartServices> smart;
    Harness h;

    explicit TerminalDesktop(const std::string& d, const TerminalLook& look = {}) : display(d), x(d) {
        if (look.windowManager) desktop.emplace(d);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string script = sourceFile("helper/smart/testing/terminal_fixture.py");
        std::vector<std::string> argv{"xterm", "-fa", "DejaVu Sans Mono", "-fs", std::to_string(look.points),
                                      "-geometry", "60x8+60+80", "-T", "Zoo notes"};
        if (look.dark) argv.insert(argv.end(), {"-bg", "#1e1e1e", "-fg", "#d4d4d4", "-cr", "#d4d4d4"});
        argv.insert(argv.end(), look.options.begin(), look.options.end());
        argv.insert(argv.end(), {"-e", "/usr/bin/python3", script, dir.string()});
        argv.insert(argv.end(), look.fixture.begin(), look.fixture.end());
        xterm = std::make_unique<TestProcess>(display, argv);

        // xterm has no accessibility
        smart = terminalSmartServices(display, std::make_shared<MemoryAccessibility>(), recognizer);
        streamScreen(h, display, smart, [this](StreamingServices& s) { s.bigUI = x.bigUI; });
    }
    ~TerminalDesktop() {
        xterm.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    bool ready() {
        return TestDesktop::waitFor([&] { return !readFile(dir / "ready").empty(); }, 30);
    }
    std::string interrupts() { return readFile(dir / "sigint"); }
    std::string typed() { return readFile(dir / "typed"); }
};

// The terminal's top-level window, once it is mapped.
std::uint32_t terminalWindow(TerminalDesktop& t) {
    std::uint32_t found = 0;
    TestDesktop::waitFor([&] {
        std::lock_guard hold(*t.smart->windowsLock);
        for (const auto& entry : t.smart->windows->windows())
            if (entry.pid == t.xterm->pid()) found = entry.id;
        return found != 0;
    });
    return found;
}

// A new session, returned once its serverHello has come (before any picture), with the time of it.
std::pair<std::unique_ptr<TestController>, Clock::time_point> helloOnly(Harness& h) {
    auto c = h.controller(TestController::defaultHello(), false);
    EXPECT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty(); }, 30));
    return {std::move(c), Clock::now()};
}

// Asks for a Big UI level until the display shows it: a switch right after another is refused.
bool switchTo(TerminalDesktop& t, TestController& c, std::uint8_t level, std::int64_t width) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto before = c.state().all<M::BigUIStatus>().size();
        c.send(M{M::SetBigUI{level}});
        if (!c.waitFor([&](const auto& s) { return s.template all<M::BigUIStatus>().size() > before; }, 30)) return false;
        if (t.x.waitForWidth(width, 1)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

} // namespace

TEST(SmartTerminal, AStillScreenIsReadAndACommitLeavesTheProgramAlone) {
    VELTRIK_XORG_OR_SKIP(xorg);
    TerminalDesktop t(xorg->display());
    ASSERT_TRUE(t.ready()) << "the terminal's program never started";
    auto c = connect(t.h);
    ASSERT_TRUE(waitForStillScreen(*c, 5));

    const auto plan = planOver(*c, phrases("elephant dances"));
    ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
    EXPECT_EQ(plan.selectedText(), "elephant dances");
    EXPECT_EQ(plan.appName, "screen");

    const auto selected = selectOver(*c, M{M::SmartSelect{phrases("elephant dances")}});
    EXPECT_EQ(selected.method, Method::ocr) << selected.detail;
    EXPECT_EQ(selected.detail, "elephant dances");

    // A phrase with trailing punctuation, committed: dragged over, read back from the primary
    // selection, and nothing sent that the program would get.
    const auto again = planOver(*c, phrases("keeper counts", "apples"));
    ASSERT_EQ(again.method, Method::ocr) << again.detail;
    const auto committed = selectOver(*c, M{M::SmartCommit{again.id, std::uint32_t(again.start), std::uint32_t(again.end)}});
    EXPECT_EQ(committed.method, Method::ocr);
    EXPECT_EQ(committed.detail, "keeper counts seven apples. \u00b7 checked: exact") << committed.detail;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(t.interrupts(), "");
    EXPECT_EQ(t.typed(), "");
    // The terminal shows no ^C either, as recognition reads it.
    const auto after = planOver(*c, phrases("elephant dances"));
    for (const auto& word : after.words) EXPECT_EQ(word.text.find("^C"), std::string::npos) << word.text;
}

TEST(SmartTerminal, ANewSessionAfterModeSwitchesReadsTheScreenAtOnce) {
    VELTRIK_XORG_OR_SKIP(xorg);
    TerminalDesktop t(xorg->display());
    ASSERT_TRUE(t.ready()) << "the terminal's program never started";
    {
        // Large and back, then Large again, and the link drops: the display stays at 1680 x 1050
        // for a controller that comes back.
        auto c = connect(t.h);
        // Each switch restarts the stream at the new size.
        const auto streamsAt = [&](std::uint32_t width) {
            return c->waitFor([width](const auto& s) { return s.hellos.back().displayWidth == width; }, 30);
        };
        ASSERT_TRUE(switchTo(t, *c, 1, 1680));
        ASSERT_TRUE(streamsAt(1680));
        ASSERT_TRUE(switchTo(t, *c, 0, 1920));
        ASSERT_TRUE(streamsAt(1920));
        ASSERT_TRUE(switchTo(t, *c, 1, 1680));
        ASSERT_TRUE(streamsAt(1680));
        c->cancel();
        ASSERT_TRUE(t.x.waitForLine("restore in 20 s unless the iPad reconnects"));
    }
    auto [c, hello] = helloOnly(t.h);
    ASSERT_FALSE(c->state().hellos.empty());
    EXPECT_EQ(c->state().hellos[0].displayWidth, 1680);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500) - (Clock::now() - hello));
    const auto plan = planOver(*c, phrases("elephant dances"));
    EXPECT_EQ(plan.method, Method::ocr) << plan.detail << " after " << c->state().videos.size() << " pictures";
    EXPECT_EQ(plan.selectedText(), "elephant dances");

    // The same display restored, in a session of its own.
    c->send(M{M::Bye{"done"}});
    ASSERT_TRUE(t.x.waitForWidth(1920));
    auto [d, second] = helloOnly(t.h);
    ASSERT_FALSE(d->state().hellos.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500) - (Clock::now() - second));
    const auto restored = planOver(*d, phrases("elephant dances"));
    EXPECT_EQ(restored.method, Method::ocr) << restored.detail << " after " << d->state().videos.size() << " pictures";
    const auto selected = selectOver(*d, M{M::SmartSelect{phrases("elephant dances")}});
    EXPECT_EQ(selected.method, Method::ocr) << selected.detail;
    EXPECT_EQ(t.interrupts(), "");
    EXPECT_EQ(t.typed(), "");
}

TEST(SmartTerminal, APlanAskedWhileTheStreamRestartsReadsTheScreen) {
    VELTRIK_XORG_OR_SKIP(xorg);
    TerminalDesktop t(xorg->display());
    ASSERT_TRUE(t.ready()) << "the terminal's program never started";
    auto c = connect(t.h);
    ASSERT_TRUE(waitForStillScreen(*c, 1));
    // A new size restarts the stream; the plan comes right behind it, before any new picture.
    for (std::uint32_t width : {1280u, 0u}) {
        c->send(M{M::Configure{width, 0, 30}});
        const auto plan = planOver(*c, phrases("elephant dances"));
        EXPECT_EQ(plan.method, Method::ocr) << plan.detail << " at width " << width;
        EXPECT_EQ(plan.selectedText(), "elephant dances");
    }
}

// A session that ends at Large puts the display back at once; a controller that connects right
// then has its stream restarted by the mode change a moment into its session.
TEST(SmartTerminal, ARestoreJustAfterANewSessionStartsLeavesTheScreenReadable) {
    VELTRIK_XORG_OR_SKIP(xorg);
    TerminalDesktop t(xorg->display());
    ASSERT_TRUE(t.ready()) << "the terminal's program never started";
    {
        auto c = connect(t.h);
        ASSERT_TRUE(switchTo(t, *c, 1, 1680));
        ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.back().displayWidth == 1680; }, 30));
        c->send(M{M::Bye{"done"}});
        ASSERT_TRUE(c->waitFor([](const auto& s) { return s.closed; }, 30));
    }
    auto [c, hello] = helloOnly(t.h);
    ASSERT_FALSE(c->state().hellos.empty());
    // From the session's first moment (before its first picture) while the display changes under
    // it: plans one after another for two seconds.
    const auto deadline = hello + std::chrono::seconds(2);
    for (int i = 0; Clock::now() < deadline; ++i) {
        const auto plan = planOver(*c, phrases("elephant dances"));
        EXPECT_EQ(plan.method, Method::ocr) << plan.detail << " (plan " << i << ", " << c->state().hellos.size()
                                            << " hellos, " << c->state().videos.size() << " pictures)";
    }
    EXPECT_TRUE(t.x.waitForWidth(1920));
}

namespace {

const std::string shownLine = "purple elephant dances quietly";

// How many of the words the terminal shows the last recognition read, each counted as often as it
// is shown; printed as the row's figure.
std::size_t wordsReadRight(TerminalDesktop& t, const std::string& shown, const std::string& row) {
    std::map<std::string, int> left;
    const auto expected = FuzzyWords::words(shown);
    for (const auto& w : expected) ++left[w];
    std::size_t right = 0;
    for (const auto& line : t.recognizer->last())
        for (const auto& w : FuzzyWords::words(line.text))
            if (auto it = left.find(w); it != left.end() && it->second > 0) {
                --it->second;
                ++right;
            }
    std::cout << "[ figure   ] " << row << ": " << right << " of " << expected.size() << " words read\n";
    return right;
}

// One screen state: the terminal's look, the text on the screen and the phrase looked for.
struct ScreenRow {
    std::string name;
    TerminalLook look;
    std::string shown; // the words the screen shows
    std::string phrase;
    std::string planned = {}; // the plan's words as the screen shows them, when not the phrase
};

std::vector<ScreenRow> screenRows() {
    std::vector<ScreenRow> rows = {
        {"PhraseAlone", {14, false, {shownLine, "--hide-cursor"}}, shownLine, "elephant dances"},
        // The line the program printed last, the block cursor right under it.
        {"LineAboveTheBlockCursor", {9, false, {shownLine}}, shownLine, "elephant dances"},
        {"LineFollowedByAPrompt", {9, false, {shownLine, "--prompt", "user@host:~$ "}}, shownLine + " user@host:~$",
         "elephant dances"},
        {"DarkTheme", {11, true, {shownLine}}, shownLine, "elephant dances"},
        {"DarkThemeHighlighted", {11, true, {"purple \033[7melephant dances\033[27m quietly"}}, shownLine, "dances quietly"},
        {"ColouredBlocks", {11, false, {"\033[30;42m NORMAL \033[0m " + shownLine + " \033[37;44m main \033[0m"}},
         "NORMAL " + shownLine + " main", "elephant dances"},
    };
    // A phrase ending in the terminal's last column; every word of a path, which the plan takes
    // with its leading slash; a quoted phrase, with both its quotes.
    rows.push_back({"PhraseInTheLastColumn", {11, false, {"--flush-right", "the road ends at the river bank"}},
                    "the road ends at the river bank", "the river bank"});
    rows.push_back({"WholePath", {11, false, {"tail -f /var/log/syslog.1 | grep error"}},
                    "tail f varlogsyslog1 grep error", "var log syslog 1", "/var/ log/ syslog. 1"});
    rows.push_back({"QuotedPhrase", {11, false, {"echo \"hello brave world\" > out.txt"}},
                    "echo hello brave world outtxt", "hello brave world", "\"hello brave world\""});
    for (int points = 8; points <= 14; ++points)
        rows.push_back({"Font" + std::to_string(points) + "pt", {points, false, {shownLine}}, shownLine, "elephant dances"});
    // Dark colours on black as terminals' palettes draw their blue, red and green, bold in the
    // same colour or in its bright one: the line in the colour, the prompt and cursor grey.
    const struct {
        const char* name;
        int points;
        int colour; // of the eight ANSI colours
        const char* rgb;
        bool bold;
    } colours[] = {
        {"DarkBlueOnBlack", 11, 4, "#0000AA", false},      {"BoldDarkBlueOnBlack", 11, 4, "#0000AA", true},
        {"MediumBlueOnBlack", 11, 4, "#0000CD", false},    {"BoldBlueOnBlack", 11, 4, "#0000FF", true},
        {"DarkRedOnBlack", 11, 1, "#8B0000", false},       {"SmallDarkRedOnBlack", 9, 1, "#8B0000", false},
        {"SmallRedOnBlack", 8, 1, "#AA0000", false},       {"BoldDarkRedOnBlack", 11, 1, "#8B0000", true},
        {"SmallDarkGreenOnBlack", 8, 2, "#006400", false}, {"BoldSmallDarkGreenOnBlack", 8, 2, "#006400", true},
    };
    for (const auto& c : colours) {
        const std::string sgr = std::string(c.bold ? "1;" : "") + std::to_string(30 + c.colour);
        const auto resource = [&](int n) { return "*color" + std::to_string(n) + ": " + c.rgb; };
        rows.push_back({c.name,
                        {c.points, false, {"\033[" + sgr + "m" + shownLine + "\033[0m", "--prompt", "$ "},
                         {"-bg", "black", "-fg", "#aaaaaa", "-cr", "#aaaaaa", "-xrm", resource(c.colour), "-xrm",
                          resource(c.colour + 8)}},
                        shownLine,
                        "elephant dances"});
    }
    return rows;
}

void PrintTo(const ScreenRow& row, std::ostream* out) { *out << row.name; }

class SmartTerminalScreens : public ::testing::TestWithParam<ScreenRow> {};

} // namespace

// Each screen state on a still screen: the phrase is found by recognition, its words in the range.
TEST_P(SmartTerminalScreens, APlanOnAStillScreenFindsThePhrase) {
    const auto& row = GetParam();
    VELTRIK_XORG_OR_SKIP(xorg);
    TerminalDesktop t(xorg->display(), row.look);
    ASSERT_TRUE(t.ready()) << "the terminal's program never started";
    auto c = connect(t.h);
    ASSERT_TRUE(waitForStillScreen(*c, 5));
    const auto plan = planOver(*c, phrases(row.phrase));
    wordsReadRight(t, row.shown, row.name);
    ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
    EXPECT_EQ(plan.selectedText(), row.planned.empty() ? row.phrase : row.planned);
    EXPECT_EQ(t.typed(), "");
}

INSTANTIATE_TEST_SUITE_P(States, SmartTerminalScreens, ::testing::ValuesIn(screenRows()),
                         [](const auto& info) { return info.param.name; });

// A selection the commit left highlighted (white on black) is read like the rest of the line: the
// same phrase committed twice, then another phrase of the same line.
TEST(SmartTerminal, AHighlightedSelectionIsReadAgain) {
    VELTRIK_XORG_OR_SKIP(xorg);
    TerminalDesktop t(xorg->display(), {14, false, {shownLine, "--hide-cursor"}});
    ASSERT_TRUE(t.ready()) << "the terminal's program never started";
    auto c = connect(t.h);
    auto primary = Clipboard::x11(t.display);
    int round = 0;
    for (const std::string phrase : {"elephant dances", "elephant dances", "dances quietly"}) {
        SCOPED_TRACE("commit " + std::to_string(++round) + " of \u201c" + phrase + "\u201d");
        ASSERT_TRUE(waitForStillScreen(*c, 5));
        const auto plan = planOver(*c, phrases(phrase));
        wordsReadRight(t, shownLine, "Highlighted, before commit " + std::to_string(round));
        ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
        ASSERT_EQ(plan.selectedText(), phrase);
        const auto committed = commitOver(*c, plan);
        EXPECT_EQ(committed.detail, phrase + " \u00b7 checked: exact");
        EXPECT_EQ(primary->primaryText(), phrase);
    }
    EXPECT_EQ(t.typed(), "");
    EXPECT_EQ(t.interrupts(), "");
}

// A program that switches on mouse reporting gets no report of the drag: the terminal selects.
TEST(SmartTerminal, ACommitInAProgramThatReportsTheMouseSelectsWithoutReports) {
    VELTRIK_XORG_OR_SKIP(xorg);
    TerminalDesktop t(xorg->display(), {14, false, {shownLine, "--hide-cursor", "--mouse"}});
    ASSERT_TRUE(t.ready()) << "the terminal's program never started";
    auto c = connect(t.h);
    ASSERT_TRUE(waitForStillScreen(*c, 5));
    const auto plan = planOver(*c, phrases("elephant dances"));
    ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
    const auto committed = commitOver(*c, plan);
    EXPECT_EQ(committed.detail, "elephant dances \u00b7 checked: exact");
    EXPECT_EQ(Clipboard::x11(t.display)->primaryText(), "elephant dances");
    EXPECT_EQ(keysDown(t.display), std::vector<int>{});
    // Reports would have come at once; a moment more for any straggler.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(t.typed(), "");
}

// A phrase just found is committed where the terminal is not the active window the window
// manager publishes: with no window manager (the X focus on the terminal, or following the
// pointer over it), and with the helper's own window active, as in the first session after
// pairing. Asked again at once, it is committed again.
TEST(SmartTerminal, APhraseIsCommittedWhereNoWindowManagerOrTheHelpersOwnWindowIsInFront) {
    enum class Front { xFocus, pointer, helpersWindow };
    const struct {
        const char* name;
        Front front;
    } rows[] = {{"no window manager, the X focus on the terminal", Front::xFocus},
                {"no window manager, the focus following the pointer", Front::pointer},
                {"the helper's own window active", Front::helpersWindow}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VELTRIK_XORG_OR_SKIP(xorg);
        TerminalLook look{14, false, {shownLine, "--hide-cursor"}};
        look.windowManager = row.front == Front::helpersWindow;
        TerminalDesktop t(xorg->display(), look);
        ASSERT_TRUE(t.ready()) << "the terminal's program never started";
        const auto terminal = terminalWindow(t);
        ASSERT_NE(terminal, 0u);
        auto x = XcbConnection::open(t.display);
        if (row.front == Front::xFocus) {
            xcb_set_input_focus(x->get(), XCB_INPUT_FOCUS_POINTER_ROOT, terminal, XCB_CURRENT_TIME);
        } else if (row.front == Front::pointer) {
            xcb_set_input_focus(x->get(), XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
            xcb_warp_pointer(x->get(), XCB_NONE, x->root(), 0, 0, 0, 0, 100, 100);
        } else {
            const auto own = t.desktop->openWindow(Rect{{1200, 100}, {380, 600}}, std::int32_t(::getpid()),
                                                   "Quorvantel Helper");
            t.desktop->activate(own);
            ASSERT_TRUE(TestDesktop::waitFor([&] { return t.desktop->activeWindow() == own; }));
        }
        xcb_flush(x->get());
        auto c = connect(t.h);
        ASSERT_TRUE(waitForStillScreen(*c, 3));
        const auto plan = planOver(*c, phrases("elephant dances"));
        ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE("commit " + std::to_string(attempt));
            const auto committed = commitOver(*c, plan);
            EXPECT_EQ(committed.detail, "elephant dances \u00b7 checked: exact");
            EXPECT_EQ(Clipboard::x11(t.display)->primaryText(), "elephant dances");
        }
        EXPECT_EQ(t.typed(), "");
    }
}

// Big UI between plan and commit, the controller's video smaller than the display: the plan's
// words were read from another screen, so the commit is refused and touches nothing (the
// primary selection stays as it was); a new plan commits. A new video size alone is carried.
TEST(SmartTerminal, BigUIBetweenPlanAndCommitAtASmallerVideo) {
    VELTRIK_XORG_OR_SKIP(xorg);
    TerminalDesktop t(xorg->display(), {14, false, {shownLine, "--hide-cursor"}});
    ASSERT_TRUE(t.ready()) << "the terminal's program never started";
    auto c = connect(t.h);
    const auto streamsAt = [&](std::uint32_t width) {
        return c->waitFor([width](const auto& s) { return !s.hellos.empty() && s.hellos.back().videoWidth == width; }, 30);
    };
    c->send(M{M::Configure{1280, 0, 30}});
    ASSERT_TRUE(streamsAt(1280));
    ASSERT_TRUE(waitForStillScreen(*c, 3));
    auto primary = Clipboard::x11(t.display);

    auto plan = planOver(*c, phrases("dances quietly"));
    ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
    ASSERT_TRUE(primary->restorePrimary("kept before"));
    ASSERT_TRUE(switchTo(t, *c, 1, 1680));
    ASSERT_TRUE(c->waitFor([](const auto& s) { return s.hellos.back().displayWidth == 1680; }, 30));
    EXPECT_EQ(commitOver(*c, plan), SmartTexts::failure("That preview expired; try again."));
    EXPECT_EQ(primary->primaryText(), "kept before");

    ASSERT_TRUE(waitForStillScreen(*c, 3));
    plan = planOver(*c, phrases("dances quietly"));
    ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
    EXPECT_EQ(commitOver(*c, plan).detail, "dances quietly \u00b7 checked: exact");

    // A smaller video alone, between plan and commit: the same screen, carried into its pixels.
    plan = planOver(*c, phrases("elephant dances"));
    ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
    c->send(M{M::Configure{960, 0, 30}});
    ASSERT_TRUE(streamsAt(960));
    EXPECT_EQ(commitOver(*c, plan).detail, "elephant dances \u00b7 checked: exact");
    EXPECT_EQ(t.typed(), "");
    EXPECT_EQ(t.interrupts(), "");
    ASSERT_TRUE(switchTo(t, *c, 0, 1920));
}
