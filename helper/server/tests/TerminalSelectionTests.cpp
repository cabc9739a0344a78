// Smart selection by the selection rules of the terminals people use. A stand-in terminal follows
// one rule at a time (where a drag's ends fall in the character cells, what Shift does to a press,
// a program that takes the mouse); then the real terminals installed here, each on a private Xvfb
// with openbox and the accessibility bus, show six screens. Every commit must select exactly the
// phrase, and the program in the terminal must read nothing.
#include "core/smart/FuzzyWords.hpp"
#include "helper/server/tests/TerminalRig.hpp"
#include "platform/atspi/AtspiAccessibility.hpp"
#include "platform/atspi/MemoryAccessibility.hpp"
#include "platform/atspi/testing/AccessibilityBus.hpp"
#include "platform/secrets/tests/TempDirectory.hpp"
#include "platform/x11/testing/TestDesktop.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

using namespace veltrik;
using namespace veltrik::testing;
using Method = SmartSelectResult::Method;

namespace {

const std::string foundButNotSelected = "Found the text but couldn't select it.";

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
    return false;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// A script that runs the fixture with its arguments: every terminal runs it alike, whatever its
// way of passing a command line.
std::string launcher(const std::filesystem::path& folder, const std::vector<std::string>& command) {
    const auto path = folder / "run.sh";
    std::ofstream out(path);
    out << "#!/bin/sh\nexec";
    for (const auto& word : command) out << ' ' << quoted(word);
    out << '\n';
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

// How a commit came out, as the tables report it: `wanted` is what the terminal must select (the
// phrase itself, or the whole of what it names on the screen).
std::string outcome(const SmartPlan& plan, const std::string& phrase, const SmartSelectResult& committed,
                    const std::optional<std::string>& primary, const std::string& wanted) {
    if (plan.method != Method::ocr) return "not found (" + plan.detail + ")";
    if (FuzzyWords::words(plan.selectedText()) != FuzzyWords::words(phrase))
        return "misread (\u201c" + plan.selectedText() + "\u201d)";
    const std::string shown = primary ? *primary : "";
    if (shown == wanted && committed.method == Method::ocr &&
        committed.detail.rfind(wanted + " \u00b7 checked: ", 0) == 0 &&
        committed.detail.find("off by") == std::string::npos)
        return "exact";
    if (shown.size() == wanted.size() + 1 &&
        (shown.rfind(wanted, 0) == 0 || shown.compare(1, std::string::npos, wanted) == 0))
        return "extra char (\u201c" + shown + "\u201d, " + committed.detail + ")";
    return "wrong text (\u201c" + shown + "\u201d, " + committed.detail + ")";
}

std::string outcome(const SmartPlan& plan, const std::string& phrase, const SmartSelectResult& committed,
                    const std::optional<std::string>& primary) {
    return outcome(plan, phrase, committed, primary, phrase);
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char ch : s) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return out;
}

// The outcome as the figures show it: an exact one with the check's verdict ("checked: exact", or
// fixed in so many drags).
std::string figure(const std::string& outcome, const SmartSelectResult& committed) {
    const auto verdict = committed.detail.rfind(" \u00b7 checked: ");
    if (outcome != "exact" || verdict == std::string::npos) return escaped(outcome);
    return "exact (" + committed.detail.substr(verdict + std::string(" \u00b7 ").size()) + ")";
}

// ---- A stand-in terminal, one selection rule at a time ----

const std::vector<std::string> ruleLines = {"purple elephant dances quietly", "the keeper counts seven apples."};
// A phrase in the middle of a line, a line's first phrase, its last word, a phrase ending a line
// with its full stop.
const std::vector<std::string> rulePhrases = {"elephant dances", "purple elephant", "quietly", "counts seven apples."};

struct RuleRow {
    std::string name;
    std::vector<std::string> options;
};

void PrintTo(const RuleRow& row, std::ostream* out) { *out << row.name; }

// The stand-in on a private Xvfb with openbox, and a helper streaming that screen.
struct RuleDesktop {
    XvfbServer xvfb{1280, 720};
    TestDesktop desktop{xvfb};
    veltrik::test::TempDirectory folder;
    std::unique_ptr<TestProcess> terminal;
    std::shared_ptr<RecordingRecognizer> recognizer = std::make_shared<RecordingRecognizer>();
    // The planner's and the commit's own lines, shown with a failure.
    ConsoleCapture log;
    Harness h;

    explicit RuleDesktop(const std::vector<std::string>& options) {
        std::vector<std::string> argv{"/usr/bin/python3", sourceFile("helper/smart/testing/rule_terminal.py"),
                                      folder.path().string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), ruleLines.begin(), ruleLines.end());
        terminal = std::make_unique<TestProcess>(xvfb, argv);
        const auto smart = terminalSmartServices(xvfb.display(), std::make_shared<MemoryAccessibility>(), recognizer);
        streamScreen(h, xvfb.display(), smart);
    }
    bool ready() {
        return TestDesktop::waitFor([&] { return !readFile(folder.path() / "ready").empty(); }, 30);
    }
    std::string typed() { return readFile(folder.path() / "typed"); }
    std::string selections() { return readFile(folder.path() / "selection"); }
};

class TerminalRules : public ::testing::TestWithParam<RuleRow> {};

std::vector<RuleRow> ruleRows() {
    return {
        // VTE's terminals, alacritty, kitty.
        {"TakesACellOnceThePointerPassesItsMiddle", {"--rule", "middle"}},
        // xterm, urxvt.
        {"TakesOnlyTheCellsBeforeThePointersCell", {"--rule", "before"}},
        // st: the line's end comes in as soon as the pointer is past its last character.
        {"TakesThePointersCellToo", {"--rule", "under"}},
        // KDE's terminal: Shift extends the last selection, from the cursor when there is none.
        {"ShiftExtendsTheLastSelection", {"--rule", "middle", "--shift-extends"}},
        // The same with a program that takes the mouse: only a press with Shift selects.
        {"ShiftExtendsUnlessTheProgramTakesTheMouse", {"--rule", "middle", "--shift-extends", "--mouse"}},
        {"TheProgramTakesTheMouse", {"--rule", "before", "--mouse"}},
    };
}

} // namespace

// Each phrase in turn on the same screen (the last selection still shown): the terminal selects
// exactly the phrase, the commit says so, and the program reads no byte.
TEST_P(TerminalRules, EveryPhraseIsSelectedExactly) {
    const auto& row = GetParam();
    RuleDesktop t(row.options);
    ASSERT_TRUE(t.ready()) << "the stand-in terminal never showed its lines";
    auto c = connect(t.h);
    auto primary = Clipboard::x11(t.xvfb.display());
    for (const auto& phrase : rulePhrases) {
        SCOPED_TRACE(phrase);
        ASSERT_TRUE(waitForStillScreen(*c, 1));
        const auto plan = planOver(*c, phrases(phrase));
        ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
        ASSERT_EQ(plan.selectedText(), phrase);
        const auto committed = commitOver(*c, plan);
        const auto selected = primary->primaryText();
        const auto result = outcome(plan, phrase, committed, selected);
        std::cout << "[ figure   ] " << row.name << " \u201c" << phrase << "\u201d: " << figure(result, committed) << "\n";
        EXPECT_EQ(result, "exact") << "selections made: " << t.selections() << t.log.text();
    }
    EXPECT_EQ(t.typed(), "");
    EXPECT_EQ(keysDown(t.xvfb.display()), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(Rules, TerminalRules, ::testing::ValuesIn(ruleRows()),
                         [](const auto& info) { return info.param.name; });

// A terminal that never copies what it shows (a stray character after every selection): no drag
// can make the selection exact, and the commit says it could not select the text.
TEST(TerminalRulesCommit, ASelectionThatStaysWrongIsReportedAsNotMade) {
    RuleDesktop t({"--rule", "middle", "--copy-extra", "~"});
    ASSERT_TRUE(t.ready()) << "the stand-in terminal never showed its lines";
    auto c = connect(t.h);
    ASSERT_TRUE(waitForStillScreen(*c, 1));
    const auto plan = planOver(*c, phrases("elephant dances"));
    ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
    const auto committed = commitOver(*c, plan);
    EXPECT_EQ(committed.method, Method::none) << committed.detail;
    EXPECT_EQ(committed.appName, "screen");
    EXPECT_EQ(committed.detail, foundButNotSelected);
    EXPECT_TRUE(t.log.contains("smart commit not made: ")) << t.log.text();
    EXPECT_EQ(t.typed(), "");
}

namespace {

// ---- The real terminals ----

// Each screen: the phrase looked for on the terminal's lines, and what the terminal must select
// (the phrase when not given).
struct Screen {
    std::string name;
    std::string phrase;
    std::string selected = {};
    const std::string& wanted() const { return selected.empty() ? phrase : selected; }
};

const std::vector<std::string> realLines = {
    "purple elephant dances quietly",
    "2024-05-17 12:03:44 INFO cache warmed in 35 ms (2 misses)",
    "\033[1;34;40mbright blue sky over the harbour\033[K\033[0m",
    "\033[32;40mgreen fields of summer grass\033[K\033[0m",
    "--flush-right",
    "the road ends at the river bank",
    "tail -f /var/log/syslog.1 | grep error",
    "echo \"hello brave world\" > out.txt",
};

const std::vector<Screen> screens = {
    {"PhraseInTheMiddle", "elephant dances"},
    {"FirstPhrase", "purple elephant"},
    {"LastWord", "quietly"},
    {"LogLine", "cache warmed in 35 ms"},
    {"BlueOnDark", "blue sky over"},
    {"GreenOnDark", "fields of summer"},
    {"PhraseInTheLastColumn", "the river bank"},
    // Every word of a path: the whole path, its leading slash too.
    {"WholePath", "var log syslog 1", "/var/log/syslog.1"},
    // A quoted phrase comes with both its quotes.
    {"QuotedPhrase", "hello brave world", "\"hello brave world\""},
};

struct TerminalKind {
    std::string name;
    // The program that must be installed, and the command line that runs a command in it.
    std::string program;
    std::vector<std::string> argv;
    // Session-bus services the terminal needs, which a desktop's bus would start for it: GNOME's
    // terminal runs in a server of its own, which the command line only asks; Xfce's keeps its
    // settings in a daemon, and waits for it at every turn while none answers.
    std::vector<std::string> services = {};
};

void PrintTo(const TerminalKind& kind, std::ostream* out) { *out << kind.name; }

std::vector<TerminalKind> terminalKinds() {
    return {
        {"Xterm", "xterm", {"xterm", "-fa", "DejaVu Sans Mono", "-fs", "11", "-e"}},
        {"Urxvt", "urxvt", {"urxvt", "-fn", "xft:DejaVu Sans Mono:size=11", "-e"}},
        {"LXTerminal", "lxterminal", {"lxterminal", "-e"}},
        {"Xfce4Terminal", "xfce4-terminal", {"xfce4-terminal", "--disable-server", "-x"}, {"org.xfce.Xfconf"}},
        {"GnomeTerminal", "gnome-terminal", {"gnome-terminal", "--"}, {"org.gnome.Terminal"}},
        {"Tilix", "tilix", {"tilix", "-e"}},
        {"Terminator", "terminator", {"terminator", "-x"}},
        {"Alacritty", "alacritty", {"alacritty", "-e"}},
        // st's own font (12 pixels) is read with a slash taken for a letter.
        {"St", "st", {"st", "-f", "DejaVu Sans Mono:size=11", "-e"}},
        {"Konsole", "konsole", {"konsole", "-e"}},
        {"Kitty", "kitty", {"kitty"}},
        {"Sakura", "sakura", {"sakura", "-x"}},
        {"QTerminal", "qterminal", {"qterminal", "-e"}},
        {"Mlterm", "mlterm", {"mlterm", "-e"}},
    };
}

// A real terminal on a private Xvfb with openbox and the accessibility bus, running the fixture,
// and a helper streaming that screen with the accessibility it would use on a desktop.
struct RealTerminalDesktop {
    XvfbServer xvfb;
    TestDesktop desktop{xvfb};
    AccessibilityBus bus{xvfb.display()};
    veltrik::test::TempDirectory folder;
    std::shared_ptr<RecordingRecognizer> recognizer = std::make_shared<RecordingRecognizer>();
    ConsoleCapture log;
    Harness h;

    // The terminal runs the fixture with `fixture`, or the command `program` gives for the folder.
    RealTerminalDesktop(const TerminalKind& kind, const std::vector<std::string>& fixture,
                        const std::function<std::vector<std::string>(const std::filesystem::path&)>& program = {},
                        std::pair<int, int> screen = {1280, 800})
        : xvfb(screen.first, screen.second) {
        // Settings in memory: no settings daemon to ask, nothing written to the user's own.
        const std::vector<std::string> environment{"GSETTINGS_BACKEND=memory", "LANG=C.UTF-8",
                                                   "HOME=" + folder.path().string(),
                                                   "XDG_CONFIG_HOME=" + (folder.path() / "config").string()};
        for (const auto& name : kind.services) startService(name, environment);
        std::vector<std::string> command{"/usr/bin/python3", sourceFile("helper/smart/testing/terminal_fixture.py"),
                                         folder.path().string()};
        command.insert(command.end(), fixture.begin(), fixture.end());
        if (program) command = program(folder.path());
        auto argv = kind.argv;
        argv.push_back(launcher(folder.path(), command));
        bus.spawn(argv, environment);
        bus.exportToProcess();
        streamScreen(h, xvfb.display(), terminalSmartServices(xvfb.display(), makeAtspiAccessibility(), recognizer));
    }
    bool ready() {
        return TestDesktop::waitFor([&] { return !readFile(folder.path() / "ready").empty(); }, 30);
    }
    std::string interrupts() { return readFile(folder.path() / "sigint"); }
    std::string typed() { return readFile(folder.path() / "typed"); }

    // Starts the program that the service file of a session-bus name gives, and waits until the name
    // answers on the bus.
    void startService(const std::string& name, const std::vector<std::string>& environment) {
        std::ifstream file("/usr/share/dbus-1/services/" + name + ".service");
        std::vector<std::string> argv;
        for (std::string line; std::getline(file, line);)
            if (line.rfind("Exec=", 0) == 0) {
                std::istringstream words(line.substr(5));
                for (std::string word; words >> word;) argv.push_back(word);
            }
        ASSERT_FALSE(argv.empty()) << "no service file for " << name;
        bus.spawn(argv, environment);
        ASSERT_TRUE(TestDesktop::waitFor([&] {
            return bus.run({"dbus-send", "--session", "--print-reply", "--dest=" + name, "/",
                            "org.freedesktop.DBus.Peer.Ping"}) == 0;
        })) << name << " never answered";
    }
};

class RealTerminals : public ::testing::TestWithParam<TerminalKind> {};

#define VELTRIK_TERMINAL_OR_SKIP(kind)                                                                                 \
    if (!onPath((kind).program))                                                                                       \
    GTEST_SKIP() << (kind).program << " is not installed here (scripts/install-deps installs it)"

} // namespace

// The screens one after another in one terminal, each selection left shown for the next. Every
// phrase that recognition reads right is selected exactly; recognition may misread one of them (it
// reads each screen anew, and a blinking cursor changes it), no more.
TEST_P(RealTerminals, EachScreenIsSelectedExactly) {
    const auto& kind = GetParam();
    VELTRIK_TERMINAL_OR_SKIP(kind);
    RealTerminalDesktop t(kind, realLines);
    ASSERT_TRUE(t.ready()) << kind.name << " never ran its program";
    auto c = connect(t.h);
    auto primary = Clipboard::x11(t.xvfb.display());
    std::vector<std::string> misread;
    for (const auto& screen : screens) {
        SCOPED_TRACE(screen.name);
        // A blinking cursor never lets the screen stand still; the last commit's selection is shown
        // well within two seconds.
        waitForStillScreen(*c, 1, 2);
        const auto plan = planOver(*c, phrases(screen.phrase));
        if (plan.method != Method::ocr || FuzzyWords::words(plan.selectedText()) != FuzzyWords::words(screen.phrase)) {
            const auto result = outcome(plan, screen.phrase, {}, std::nullopt);
            std::cout << "[ figure   ] " << kind.name << " " << screen.name << ": " << escaped(result) << "\n";
            std::string read;
            for (const auto& line : t.recognizer->last()) read += "\n  " + line.text;
            misread.push_back(screen.name + ": " + result + ", the screen read as:" + read);
            continue;
        }
        const auto committed = commitOver(*c, plan);
        const auto result = outcome(plan, screen.phrase, committed, primary->primaryText(), screen.wanted());
        std::cout << "[ figure   ] " << kind.name << " " << screen.name << ": " << figure(result, committed) << "\n";
        EXPECT_EQ(result, "exact") << t.log.text();
    }
    EXPECT_LE(misread.size(), 1u) << ::testing::PrintToString(misread);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(t.typed(), "");
    EXPECT_EQ(t.interrupts(), "");
    EXPECT_EQ(keysDown(t.xvfb.display()), std::vector<int>{});
}

namespace {

// Screens where a selection that lines up with the plan's ends may still not be the phrase: each
// phrase, and what the terminal must select for the commit to call it exact (none: no drag can
// select just the phrase, and the commit must say so).
struct HardScreen {
    std::string name;
    std::string phrase;
    std::optional<std::string> wanted;
    // Whether the commit must select it: a word the wrap cuts is read as two, and the commit then
    // only has to say that it did not select the phrase.
    bool required = true;
};

const std::vector<std::string> hardLines = {
    "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 purple elephant dances quietly",
    "the cat \U0001F431 sleeps on the warm mat today",
    "the dog sleeps \U0001F634 on the mat",
    "rocket\U0001F680launch sequence starts now",
    // An editor's line numbers, a phrase over two of its lines.
    "  4 the keeper counts seven apples here",
    "  5 another line follows it",
    "src/net/socket.cpp:142:17: error: expected ';'",
    "-rw-r--r-- 1 ann staff 4096 budget.xlsx",
    "\033[31m-    retries = 3\033[0m",
    "\033[32m+    retries = 5\033[0m",
    "--cut-by-wrap",
    "a word the wrap cuts: zebras gallop wildly",
};

const std::vector<HardScreen> hardScreens = {
    {"CJKBeforeThePhrase", "purple elephant", "purple elephant"},
    {"EmojiBeforeThePhrase", "sleeps on the warm", "sleeps on the warm"},
    // Inside the phrase the emoji is part of the text selected.
    {"EmojiInsideThePhrase", "dog sleeps on the mat", "dog sleeps \U0001F634 on the mat"},
    {"EmojiGluedToTheWord", "launch sequence starts", "launch sequence starts"},
    {"OverTheGutter", "apples here another line", std::nullopt},
    {"WholeLocation", "src net socket cpp 142 17", "src/net/socket.cpp:142:17:"},
    {"FileName", "budget xlsx", "budget.xlsx"},
    {"DiffLine", "retries = 3", "retries = 3"},
    {"CutByTheWrap", "gallop wildly", "gallop wildly", false},
};

} // namespace

// Whatever the screen, a commit never calls a selection exact that is not the phrase: not one
// with a line number or a line break inside, a blank or line break at an end, a word cut short
// or a spoken word left out. Every phrase that can be selected alone is selected exactly, but
// for one that recognition may misread.
TEST_P(RealTerminals, ACommitIsExactOnlyForThePhrase) {
    const auto& kind = GetParam();
    VELTRIK_TERMINAL_OR_SKIP(kind);
    RealTerminalDesktop t(kind, hardLines);
    ASSERT_TRUE(t.ready()) << kind.name << " never ran its program";
    auto c = connect(t.h);
    auto primary = Clipboard::x11(t.xvfb.display());
    std::vector<std::string> missed;
    for (const auto& screen : hardScreens) {
        SCOPED_TRACE(screen.name);
        waitForStillScreen(*c, 1, 2);
        const auto plan = planOver(*c, phrases(screen.phrase));
        if (plan.method != Method::ocr) {
            std::cout << "[ figure   ] " << kind.name << " " << screen.name << ": not found (" << plan.detail << ")\n";
            if (screen.wanted) missed.push_back(screen.name + ": not found");
            continue;
        }
        const auto committed = commitOver(*c, plan);
        const auto selected = primary->primaryText().value_or("");
        const bool claimed = committed.method == Method::ocr && committed.detail.find(" \u00b7 checked: ") != std::string::npos &&
                             committed.detail.find("off by") == std::string::npos;
        std::cout << "[ figure   ] " << kind.name << " " << screen.name << ": \u201c" << escaped(selected) << "\u201d, "
                  << committed.detail << "\n";
        if (claimed) {
            EXPECT_EQ(selected, screen.wanted.value_or("(no selection is the phrase)")) << t.log.text();
        }
        if (screen.wanted && screen.required && !(claimed && selected == *screen.wanted))
            missed.push_back(screen.name + ": \u201c" + escaped(selected) + "\u201d, " + committed.detail);
    }
    EXPECT_LE(missed.size(), 1u) << ::testing::PrintToString(missed) << t.log.text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(t.typed(), "");
    EXPECT_EQ(t.interrupts(), "");
    EXPECT_EQ(keysDown(t.xvfb.display()), std::vector<int>{});
}

// On a large screen (3840 x 2160) qterminal's text is a small part of the picture's height: every
// line of it is read, those without descenders (the river bank) as well as those with them.
TEST(RealTerminal, QTerminalOnALargeScreenIsReadLineByLine) {
    const TerminalKind kind{"QTerminal", "qterminal", {"qterminal", "-e"}};
    VELTRIK_TERMINAL_OR_SKIP(kind);
    RealTerminalDesktop t(kind, realLines, {}, {3840, 2160});
    ASSERT_TRUE(t.ready()) << kind.name << " never ran its program";
    auto c = connect(t.h);
    waitForStillScreen(*c, 1, 2);
    std::vector<std::string> missing;
    for (const auto& screen : screens) {
        const auto plan = planOver(*c, phrases(screen.phrase));
        std::cout << "[ figure   ] " << kind.name << " large screen " << screen.name << ": "
                  << (plan.method == Method::ocr ? plan.selectedText() : plan.detail) << "\n";
        if (plan.method != Method::ocr) missing.push_back(screen.name);
    }
    // Recognition may misread a word of one line, never leave out whole lines.
    EXPECT_LE(missing.size(), 1u) << ::testing::PrintToString(missing);
}

// vim with line numbers and the mouse (mouse=a): whatever a commit's drags do, none reaches vim,
// which would move its cursor or start a Visual selection; the phrase over two of its lines is
// never called exact, as the selection holds the line number between them.
TEST_P(RealTerminals, VimWithTheMouseGetsNoDrag) {
    const auto& kind = GetParam();
    VELTRIK_TERMINAL_OR_SKIP(kind);
    if (!onPath("vim")) GTEST_SKIP() << "vim is not installed here (scripts/install-deps installs it)";
    RealTerminalDesktop t(kind, {}, [](const std::filesystem::path& folder) {
        std::ofstream(folder / "notes.txt") << "purple elephant dances quietly\nthe keeper counts seven apples here\n"
                                               "another line follows it\n";
        const auto f = folder.string();
        // What vim does once the text is shown: each cursor move or mode change, one line each.
        const std::string record = "autocmd CursorMoved,ModeChanged * if filereadable('" + f +
                                   "/ready') | call writefile([mode() . ' ' . line('.') . ',' . col('.')], '" + f +
                                   "/vim', 'a') | endif";
        return std::vector<std::string>{"vim", "-u", "NONE", "-i", "NONE", "-N", "-n", "-c",
                                        "set number mouse=a ttymouse=sgr", "-c", record, "-c",
                                        "call timer_start(1500, {-> writefile(['ready'], '" + f + "/ready')})",
                                        f + "/notes.txt"};
    });
    ASSERT_TRUE(t.ready()) << kind.name << " never ran vim";
    auto c = connect(t.h);
    auto primary = Clipboard::x11(t.xvfb.display());
    for (const std::string phrase : {"elephant dances", "apples here another line"}) {
        SCOPED_TRACE(phrase);
        t.xvfb.movePointer(1279, 799);
        waitForStillScreen(*c, 1, 2);
        const auto plan = planOver(*c, phrases(phrase));
        if (plan.method != Method::ocr) {
            std::cout << "[ figure   ] " << kind.name << " vim \u201c" << phrase << "\u201d: not found\n";
            continue;
        }
        const auto committed = commitOver(*c, plan);
        const auto selected = primary->primaryText().value_or("");
        std::cout << "[ figure   ] " << kind.name << " vim \u201c" << phrase << "\u201d: \u201c" << escaped(selected)
                  << "\u201d, " << committed.detail << "\n";
        if (committed.detail.find(" \u00b7 checked: ") != std::string::npos) {
            EXPECT_EQ(selected, phrase) << t.log.text();
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(readFile(t.folder.path() / "vim"), "");
    EXPECT_EQ(keysDown(t.xvfb.display()), std::vector<int>{});
}

namespace {

// A program that switches on mouse reporting (`mode`: --mouse as less does, --mouse-drags as tmux
// and vim do) reads no report of the drags, and the terminal still selects each phrase: the second
// with the first one's selection shown.
void programTakingTheMouseReadsNothing(const TerminalKind& kind, const std::vector<std::string>& modes) {
    std::vector<std::string> fixture{realLines[0], realLines[1]}; for (auto& m : modes) fixture.push_back(m);
    RealTerminalDesktop t(kind, fixture);
    ASSERT_TRUE(t.ready()) << kind.name << " never ran its program";
    auto c = connect(t.h);
    auto primary = Clipboard::x11(t.xvfb.display());
    int commits = 0;
    for (const std::string phrase : {"elephant dances", "purple elephant"}) {
        SCOPED_TRACE(phrase);
        // Where a user's pointer would be: anywhere but over the terminal's text.
        t.xvfb.movePointer(1279, 799);
        waitForStillScreen(*c, 1, 2);
        const auto plan = planOver(*c, phrases(phrase));
        if (plan.method != Method::ocr || plan.selectedText() != phrase) {
            std::cout << "[ figure   ] " << kind.name << " " << modes[0] << " \u201c" << phrase
                      << "\u201d: " << escaped(outcome(plan, phrase, {}, std::nullopt)) << "\n";
            continue;
        }
        // The user reads the preview before confirming it; meanwhile kitty hides the idle pointer.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        const auto committed = commitOver(*c, plan);
        const auto result = outcome(plan, phrase, committed, primary->primaryText());
        std::cout << "[ figure   ] " << kind.name << " " << modes[0] << " \u201c" << phrase
                  << "\u201d: " << figure(result, committed) << "\n";
        EXPECT_EQ(result, "exact") << t.log.text();
        ++commits;
    }
    // Recognition may misread one phrase, not both.
    EXPECT_GE(commits, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(t.typed(), "");
    EXPECT_EQ(keysDown(t.xvfb.display()), std::vector<int>{});
}

} // namespace

TEST_P(RealTerminals, AProgramThatTakesTheMouseReadsNothing) {
    VELTRIK_TERMINAL_OR_SKIP(GetParam());
    programTakingTheMouseReadsNothing(GetParam(), {"--mouse"});
}

TEST_P(RealTerminals, AProgramThatFollowsDragsReadsNothing) {
    VELTRIK_TERMINAL_OR_SKIP(GetParam());
    programTakingTheMouseReadsNothing(GetParam(), {"--mouse-drags", "--alternate"});
}

INSTANTIATE_TEST_SUITE_P(Installed, RealTerminals, ::testing::ValuesIn(terminalKinds()),
                         [](const auto& info) { return info.param.name; });


