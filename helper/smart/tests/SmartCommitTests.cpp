#include "helper/smart/DesktopSmartPlanner.hpp"
#include "helper/smart/SmartTexts.hpp"
#include "helper/smart/tests/SmartFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

using namespace veltrik;
using namespace veltrik::smarttest;
using Method = SmartSelectResult::Method;
using Key = HelperInputEvent::Key;

namespace {

const HelperDisplayMapping same{{800, 600}, {0, 0}, {800, 600}};
const ClipboardContents earlier{{{"UTF8_STRING", "copied before"}, {"text/html", "<b>copied</b> before"}}};

struct CommitTest : SmartFixture {
    PixelBufferRef shownAtCommit;
    // The whole picture the mapping streams, white, with ink where the first line's words stand.
    static PixelBufferRef painted(bool words) {
        auto p = std::make_shared<PixelBuffer>(PixelFormat::bgra, 800, 600);
        std::memset(p->plane(0), 0xFF, std::size_t(p->stride(0)) * 600);
        for (int y = 104; words && y < 116; ++y)
            for (int x = 40; x < 160; x += 3) std::memset(p->plane(0) + std::size_t(y) * std::size_t(p->stride(0)) + 4 * std::size_t(x), 0, 8);
        return p;
    }
    std::vector<std::string> lines;
    std::shared_ptr<DesktopSmartPlanner> planner;
    std::int64_t field = 0;

    void SetUp() override {
        SmartFixture::SetUp();
        field = addText(notesWindow, "say hello there. world now");
        ax->setFocus(notes, field);
    }
    SmartPlan plan(const SmartVoiceCommand& command, PixelBufferRef f = nullptr) {
        planner = std::make_shared<DesktopSmartPlanner>(services());
        planner->log = [this](std::string_view line) { lines.emplace_back(line); };
        return planner->plan(command, same, f);
    }
    SmartSelectResult commit(std::uint32_t id, std::int64_t start, std::int64_t end, bool withInjector = true) {
        std::optional<SmartSelectResult> result;
        int calls = 0;
        planner->commit(id, start, end, withInjector ? injector : nullptr, [&](const SmartSelectResult& r) {
            result = r;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return result.value_or(SmartSelectResult{});
    }
    // The app's selection is read back through the primary selection only.
    void readBackThroughPrimary(std::optional<std::string> selected) {
        ax->node(field).selectionSettable = true;
        ax->node(field).selection.reset();
        clipboard->select(std::move(selected));
    }
    static bool isKey(const HelperInputEvent& e) { return std::holds_alternative<Key>(e.value); }
};

TEST_F(CommitTest, ExpiredPreviews) {
    const auto p = plan(phrases("hello there"));
    ASSERT_EQ(p.words.size(), 5u);
    const auto expired = SmartTexts::failure("That preview expired; try again.");
    EXPECT_EQ(commit(p.id + 1, 0, 0), expired);
    EXPECT_EQ(commit(p.id, -1, 1), expired);
    EXPECT_EQ(commit(p.id, 0, 5), expired); // end equal to the word count
    EXPECT_EQ(commit(p.id, 2, 1), expired);
    const auto missing = planner->plan(phrases("budget review"), same, nullptr);
    EXPECT_EQ(commit(missing.id, 0, 0), expired);
    EXPECT_EQ(ax->selectionWrites, 0);
    EXPECT_TRUE(injector->posted().empty());
}

TEST_F(CommitTest, AccessibilityRangeMatches) {
    const auto p = plan(phrases("hello there"));
    EXPECT_EQ(p.start, 1);
    // Another range than planned: "there world".
    const auto r = commit(p.id, 2, 3);
    EXPECT_EQ(r, SmartTexts::result(Method::accessibility, "Notes", "there. world · checked: AX range matches"));
    EXPECT_EQ(ax->node(field).selection, (TextRange{10, 12}));
    EXPECT_TRUE(injector->posted().empty());
    EXPECT_EQ(clipboard->changeCount(), 0u);
    EXPECT_EQ(clock.ms(), 0);
    EXPECT_EQ(lines.back(), "smart commit AX ok “there. world”");
}

TEST_F(CommitTest, ReadBackRounds) {
    struct Row {
        const char* name;
        std::string firstRead;
        std::function<void(const Key&)> app; // how the app answers a correction key
        SmartSelectResult result;
        int presses;
    };
    const auto made = [](const std::string& detail) {
        return SmartTexts::result(Method::accessibility, "Notes", detail);
    };
    const auto notMade = SmartTexts::failure("Found the text but couldn't select it.", "Notes");
    const Row rows[] = {
        {"a refused range read back right", "hello there.", {}, made("hello there. · checked: exact"), 0},
        {"one short at the end", "hello there",
         [this](const Key& k) {
             if (k.isDown && k.code == 124 && k.modifiers == HelperModifiers::shift) clipboard->select("hello there.");
         },
         made("hello there. · checked: fixed in 1 step"), 1},
        // A selection still wrong after the corrections, or another text: the commit was not made.
        {"never corrected", "hello there", {}, notMade, 2},
        {"not the plan's words", "completely different", {}, notMade, 0},
        // Ends that line up around text the plan does not hold: a line break where the text has a
        // blank, a line number between two lines.
        {"a line break inside", "hello\nthere.", {}, notMade, 0},
        {"a word between the words", "hello 5 there.", {}, notMade, 0},
        // Blanks of another width between the words are the same text.
        {"wider blanks", "hello   there.", {}, made("hello   there. · checked: exact"), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        SetUp();
        const auto p = plan(phrases("hello there"));
        ax->node(field).ignoresWrites = true;
        readBackThroughPrimary(row.firstRead);
        injector = std::make_shared<RecordingInjector>(clock);
        injector->react = [&](const HelperInputEvent& e) {
            if (auto* k = std::get_if<Key>(&e.value); k && row.app) row.app(*k);
        };
        EXPECT_EQ(commit(p.id, p.start, p.end), row.result);
        const auto keys = injector->keys();
        EXPECT_EQ(keys.size(), std::size_t(2 * row.presses));
        for (const auto& k : keys) EXPECT_EQ(k.code, 124);
    }
    // The note of a refused range stays when nothing can be read back.
    reset();
    SetUp();
    const auto p = plan(phrases("hello there"));
    ax->node(field).ignoresWrites = true;
    readBackThroughPrimary(std::nullopt);
    EXPECT_EQ(commit(p.id, p.start, p.end, false).detail, "hello there. · AX range not accepted");
}

TEST_F(CommitTest, ScreenImageCommitClicksThenChecks) {
    trusted = false;
    ocr->setLines({recognizedLine("say hello there. world now", 0, 100)});
    const auto p = plan(phrases("hello there"), frame());
    ASSERT_EQ(p.method, Method::ocr);
    clipboard->select("hello there.");
    EXPECT_EQ(commit(p.id, p.start, p.end), SmartTexts::result(Method::ocr, "screen", "hello there. · checked: exact"));
    const auto posted = injector->posted();
    ASSERT_EQ(posted.size(), 8u);
    using E = HelperInputEvent;
    const Point start{42.5, 110}, end{147.5, 110};
    const std::vector<E> script = {
        {E::MouseMove{start.x, start.y}},
        {E::MouseButton{HelperMouseButton::left, true, start.x, start.y}},
        {E::MouseButton{HelperMouseButton::left, false, start.x, start.y}},
        {Key{56, true, {}}},
        {E::MouseMove{end.x, end.y}},
        {E::MouseButton{HelperMouseButton::left, true, end.x, end.y}},
        {E::MouseButton{HelperMouseButton::left, false, end.x, end.y}},
        {Key{56, false, {}}},
    };
    const std::int64_t at[] = {0, 40, 80, 630, 670, 710, 750, 790};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(posted[i].event, script[i]) << i;
        EXPECT_EQ(posted[i].atMs, at[i]) << i;
    }
    EXPECT_EQ(clock.ms(), 830 + 200);

    // Without an injector nothing is posted, and only the focused element is asked.
    EXPECT_EQ(commit(p.id, p.start, p.end, false),
              SmartTexts::result(Method::ocr, "screen", "hello there. · couldn't read the selection back"));
    EXPECT_EQ(injector->posted().size(), 8u);

    // Another app in front now, its window over the words: its text would take the clicks.
    desktop->frontmost = mail;
    std::rotate(desktop->stack.begin(), desktop->stack.begin() + 1, desktop->stack.end());
    desktop->find(20)->entry.bounds = Rect{{0, 0}, {800, 600}};
    EXPECT_EQ(commit(p.id, p.start, p.end), SmartTexts::failure("That preview expired; try again."));
    EXPECT_EQ(injector->posted().size(), 8u);
}

// A plan from the screen is the window's under its words: the clicks land there whatever is
// active, and only while that window still shows them. Where no window can be told, the program
// whose accessibility says its window is active (a native Wayland window) stands for it.
TEST_F(CommitTest, AScreenImageCommitGoesWhereThePlannedWordsAre) {
    struct Row {
        const char* name;
        std::function<void()> beforePlan, beforeCommit;
        SmartSelectResult result;
    };
    const auto exact = SmartTexts::result(Method::ocr, "screen", "hello there. · checked: exact");
    const auto expired = SmartTexts::failure("That preview expired; try again.");
    const auto own = std::int32_t(::getpid());
    const auto ownWindowAt = [this, own](Rect bounds) {
        addWindow(30, own, bounds);
        std::rotate(desktop->stack.rbegin(), desktop->stack.rbegin() + 1, desktop->stack.rend());
        desktop->focused[own] = 30;
        desktop->frontmost = own;
    };
    const Row rows[] = {
        {"the plan's app still in front", {}, {}, exact},
        {"another app active, the words uncovered", {}, [this] { desktop->frontmost = mail; }, exact},
        // The first session after pairing: the helper's window is active, beside the text.
        {"the helper's own window active when planned", [&] { ownWindowAt(Rect{{900, 0}, {380, 600}}); }, {}, exact},
        {"the helper's own window over the words", [&] { ownWindowAt(Rect{{0, 0}, {380, 600}}); }, {},
         SmartTexts::failure("Quorvantel Helper's own window shows that text; move it aside, then try again.",
                             "screen")},
        {"a window moved over the words", {},
         [this] {
             std::rotate(desktop->stack.begin(), desktop->stack.begin() + 1, desktop->stack.end());
             desktop->find(20)->entry.bounds = Rect{{0, 0}, {800, 600}};
         },
         expired},
        // A native Wayland program in front: no X window is active, its accessibility says so.
        {"a native program in front", [this] { desktop->frontmost = 0; ax->active = notes; }, {}, exact},
        {"a native program in front, another one at commit", [this] { desktop->frontmost = 0; ax->active = notes; },
         [this] { ax->active = mail; }, expired},
        // Nothing says what shows the words: asking again would answer the same.
        {"nothing in front", [this] { desktop->frontmost = 0; }, {},
         SmartTexts::failure("Couldn't tell which window shows that text; click in that window, then try again.",
                             "screen")},
        // There the picture stands for the window: the words still shown where they were.
        {"nothing in front, the screen still showing the words", [this] { desktop->frontmost = 0; },
         [this] { shownAtCommit = painted(true); }, exact},
        {"nothing in front, the words gone from the screen", [this] { desktop->frontmost = 0; },
         [this] { shownAtCommit = painted(false); },
         SmartTexts::failure("Couldn't tell which window shows that text; click in that window, then try again.",
                             "screen")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        SetUp();
        trusted = false;
        ocr->setLines({recognizedLine("say hello there. world now", 0, 100)});
        if (row.beforePlan) row.beforePlan();
        const auto p = plan(phrases("hello there"), painted(true));
        ASSERT_EQ(p.method, Method::ocr);
        clipboard->select("hello there.");
        injector = std::make_shared<RecordingInjector>(clock);
        shownAtCommit = nullptr;
        planner->currentPicture = [this] { return std::pair{shownAtCommit, same}; };
        if (row.beforeCommit) row.beforeCommit();
        EXPECT_EQ(commit(p.id, p.start, p.end), row.result);
        EXPECT_EQ(injector->posted().size(), row.result.method == Method::none ? 0u : 8u);
        // Asked again at once, the same answer: nothing expires by being asked.
        EXPECT_EQ(commit(p.id, p.start, p.end), row.result);
    }
}

// Between plan and commit the stream may change (Big UI, a smaller video): the plan's points are
// carried into the pixels the injector takes now when the display is the same, and the commit is
// refused when the display is another one.
TEST_F(CommitTest, AScreenImageCommitUsesThePlansOwnMapping) {
    trusted = false;
    ocr->setLines({recognizedLine("say hello there. world now", 0, 100)});
    const auto p = plan(phrases("hello there"), frame());
    ASSERT_EQ(p.method, Method::ocr);
    clipboard->select("hello there.");
    using E = HelperInputEvent;
    const auto firstMove = [this] {
        for (const auto& posted : injector->posted())
            if (auto* m = std::get_if<E::MouseMove>(&posted.event.value)) return Point{m->x, m->y};
        return Point{-1, -1};
    };
    struct Row {
        const char* name;
        HelperDisplayMapping now;
        SmartSelectResult result;
        double scale; // of the first move against the plan's own pixels; 0: nothing posted
    };
    const Row rows[] = {
        {"the same mapping", same, SmartTexts::result(Method::ocr, "screen", "hello there. · checked: exact"), 1},
        {"a video half the size", {{400, 300}, {0, 0}, {800, 600}},
         SmartTexts::result(Method::ocr, "screen", "hello there. · checked: exact"), 0.5},
        {"another display (Big UI)", {{400, 300}, {0, 0}, {1280, 720}},
         SmartTexts::failure("That preview expired; try again."), 0},
    };
    std::optional<Point> planned;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        injector = std::make_shared<RecordingInjector>(clock);
        planner->inputMapping = [&row] { return row.now; };
        EXPECT_EQ(commit(p.id, p.start, p.end), row.result);
        const Point at = firstMove();
        if (!planned) planned = at;
        if (row.scale == 0) {
            EXPECT_TRUE(injector->posted().empty());
            continue;
        }
        EXPECT_NEAR(at.x, planned->x * row.scale, 0.01);
        EXPECT_NEAR(at.y, planned->y * row.scale, 0.01);
    }
    EXPECT_GT(planned->x, 0);
}

TEST_F(CommitTest, ClipboardReadBack) {
    const auto p = plan(phrases("hello there"));
    ax->node(field).ignoresWrites = true;
    readBackThroughPrimary(std::nullopt);
    clipboard->copy(earlier);
    injector->react = [&](const HelperInputEvent& e) {
        auto* k = std::get_if<Key>(&e.value);
        if (k && k->isDown && k->code == 8 && k->modifiers == HelperModifiers::command)
            clipboard->copy({{{"UTF8_STRING", "hello there."}}});
    };
    EXPECT_EQ(commit(p.id, p.start, p.end).detail, "hello there. · checked: exact");
    EXPECT_EQ(clipboard->contents(), earlier);
    EXPECT_EQ(clipboard->restores(), 1);

    // Somebody copies while the text is read: their contents stay.
    clipboard->afterRead = [&] { clipboard->copy({{{"UTF8_STRING", "theirs"}}}); };
    EXPECT_EQ(commit(p.id, p.start, p.end).detail, "hello there. · checked: exact");
    EXPECT_EQ(clipboard->contents().targets.at(0).second, "theirs");
    EXPECT_EQ(clipboard->restores(), 1);
    clipboard->afterRead = nullptr;

    // An empty clipboard is empty again afterwards.
    clipboard->restore({});
    EXPECT_EQ(commit(p.id, p.start, p.end).detail, "hello there. · checked: exact");
    EXPECT_TRUE(clipboard->contents().empty());

    // A copy that changes nothing is given 800 ms, then left alone.
    injector->react = nullptr;
    const auto before = clock.ms();
    EXPECT_EQ(commit(p.id, p.start, p.end).detail, "hello there. · AX range not accepted");
    EXPECT_EQ(clock.ms() - before, 200 + 800);

    // A terminal never gets the copy chord (Control+C there interrupts its program): told by the
    // focused element's role, by the window's class, or not known to be anything else.
    const std::function<void()> terminals[] = {
        [&] { ax->node(field).terminal = true; },
        [&] { desktop->classes[10] = {"xterm", "XTerm"}; },
        [&] { desktop->classes[10] = {"gnome-terminal-server", "Gnome-terminal"}; },
        [&] { desktop->classes.erase(10); },
    };
    for (std::size_t i = 0; i < std::size(terminals); ++i) {
        SCOPED_TRACE(i);
        terminals[i]();
        const auto keys = injector->keys().size();
        EXPECT_EQ(commit(p.id, p.start, p.end).detail, "hello there. · AX range not accepted");
        EXPECT_EQ(injector->keys().size(), keys);
        ax->node(field).terminal = false;
        desktop->classes[10] = {"notes", "Notes"};
        desktop->focused[notes] = 10;
    }
}

// A terminal in the injector: the recognised line's cells, 10 pixels wide from x 0, selected by a
// rule when the left button comes up, and the selection put in the primary selection.
struct FakeTerminal {
    enum class Rule { middle, before, under };
    std::string line;
    Rule rule = Rule::middle;
    bool shiftExtends = false;   // a press with Shift keeps the last selection's start
    bool givesPresses = false;   // every press goes to the program, Shift or not
    std::string copyExtra;       // copied after every selection
    std::int64_t columns = 0;    // a release past this many cells takes the line's end (its grid's edge)
    bool startsAtFirstMove = false; // the selection starts where the pointer first moves to (mlterm)
    std::int64_t pressOffBy = 0;    // cells right of the press that the selection starts at
    std::optional<std::int64_t> anchor;
    std::shared_ptr<MemoryClipboard> clipboard;
    bool shift = false;
    bool pressed = false, moved = false;
    double pressedAt = 0;
    int drags = 0, shiftedDrags = 0;

    std::int64_t boundary(double x, bool atEnd) const {
        const double at = x / 10;
        auto cell = std::int64_t(std::floor(at));
        if ((rule == Rule::middle && at - double(cell) >= 0.5) || (atEnd && rule == Rule::under)) ++cell;
        return std::clamp<std::int64_t>(cell, 0, std::int64_t(line.size()) + 1);
    }
    void operator()(const HelperInputEvent& e) {
        if (const auto* k = std::get_if<HelperInputEvent::Key>(&e.value); k && k->code == 56) shift = k->isDown;
        if (const auto* m = std::get_if<HelperInputEvent::MouseMove>(&e.value); m && pressed && !moved) {
            moved = true;
            if (startsAtFirstMove) pressedAt = m->x;
        }
        const auto* b = std::get_if<HelperInputEvent::MouseButton>(&e.value);
        if (!b || b->button != HelperMouseButton::left) return;
        pressed = b->isDown;
        if (b->isDown) {
            ++drags;
            shiftedDrags += shift;
            pressedAt = b->x;
            moved = false;
            return;
        }
        if (givesPresses) return;
        auto from = shift && shiftExtends && anchor ? *anchor : boundary(pressedAt, false) + pressOffBy;
        auto to = columns > 0 && b->x >= double(columns) * 10 ? std::int64_t(line.size()) + 1 : boundary(b->x, true);
        const auto keptAnchor = from;
        if (to < from) std::swap(from, to);
        std::string text = line.substr(std::size_t(from), std::size_t(std::max<std::int64_t>(to - from, 0)));
        if (rule == Rule::under)
            while (!text.empty() && text.back() == ' ') text.pop_back();
        if (to > std::int64_t(line.size())) text += "\n";
        anchor = keptAnchor;
        clipboard->select(text + copyExtra);
    }
};

TEST_F(CommitTest, ATerminalIsDraggedOverAndNeverTypedInto) {
    using Rule = FakeTerminal::Rule;
    struct Row {
        const char* name;
        std::string phrase;
        FakeTerminal terminal;
        SmartSelectResult result;
        int drags, shiftedDrags;
        std::string shown = {}; // the line, when not the usual one
        std::vector<std::string> windowClass = {"xterm", "XTerm"};
    };
    const auto made = [](const std::string& detail) { return SmartTexts::result(Method::ocr, "screen", detail); };
    const auto notMade = SmartTexts::failure("Found the text but couldn't select it.", "screen");
    const std::string line = "say hello there. world now";
    const auto terminal = [&line](Rule rule, const std::function<void(FakeTerminal&)>& more = {}) {
        FakeTerminal t;
        t.line = line;
        t.rule = rule;
        if (more) more(t);
        return t;
    };
    const Row rows[] = {
        {"a cell taken at its middle", "hello there", terminal(Rule::middle), made("hello there. · checked: exact"), 1,
         1},
        {"the cells before the pointer's", "hello there", terminal(Rule::before),
         made("hello there. · checked: exact"), 1, 1},
        {"the pointer's cell too, and the line's end after its last word", "world now", terminal(Rule::under),
         made("world now · checked: fixed in 1 step"), 2, 2},
        // An old selection from the line's start: Shift extends it, so the words are dragged over
        // again without Shift, which starts a new one.
        {"Shift extends the last selection", "hello there", terminal(Rule::middle, [](FakeTerminal& t) {
             t.shiftExtends = true;
             t.anchor = 0;
         }),
         made("hello there. · checked: fixed in 1 step"), 2, 1},
        // No selection yet: Shift extends from the cursor after the line, from the release on.
        {"Shift extends from the cursor", "hello there", terminal(Rule::middle, [](FakeTerminal& t) {
             t.shiftExtends = true;
             t.anchor = std::int64_t(t.line.size());
         }),
         made("hello there. · checked: fixed in 1 step"), 2, 1},
        // A terminal that copies more than it shows is dragged over three times, then given up.
        {"never what it shows", "hello there", terminal(Rule::middle, [](FakeTerminal& t) { t.copyExtra = "x"; }),
         notMade, 3, 3},
        // A program that takes every press: the terminal selects nothing, and no plain drag follows.
        {"the program takes the mouse even with Shift", "hello there", terminal(Rule::middle, [](FakeTerminal& t) {
             t.shiftExtends = t.givesPresses = true;
             t.anchor = 0;
         }),
         notMade, 1, 1},
        // A selection made anew that does not line up (a grid read two cells off, under a program
        // that takes the mouse) is answered as not made, never dragged over without Shift; mlterm's
        // selection starts where the pointer first moves after the press.
        {"a selection made anew, a few cells off", "hello there", terminal(Rule::middle, [](FakeTerminal& t) {
             t.pressOffBy = 2;
         }),
         notMade, 1, 1},
        // Begun early inside the token of the first word (an emoji there shifts the press): made
        // anew, not extended, whatever its length.
        {"a selection made anew, begun early inside the token", "launch sequence",
         terminal(Rule::middle, [](FakeTerminal& t) { t.pressOffBy = -7; }), notMade, 1, 1,
         "tail rocket-launch sequence now"},
        {"a selection made anew, a few cells off, once", "hello there", terminal(Rule::middle, [](FakeTerminal& t) {
             t.startsAtFirstMove = true;
             t.shiftExtends = true;
         }),
         made("hello there. · checked: exact"), 1, 1},
        // kitty's Shift always starts a selection, so a plain drag could only reach the program.
        {"Shift always selects, and the selection is wrong", "hello there", terminal(Rule::middle, [](FakeTerminal& t) {
             t.shiftExtends = true;
             t.anchor = 0;
         }),
         notMade, 1, 1, line, {"kitty", "kitty"}},
        // Every word of a path: the whole path; a quoted phrase with both quotes, or with neither.
        {"a whole path", "var log syslog 1", terminal(Rule::middle), made("/var/log/syslog.1 · checked: exact"), 1, 1,
         "tail -f /var/log/syslog.1 | grep error"},
        {"a whole path, the cells before the pointer's", "var log syslog 1", terminal(Rule::before),
         made("/var/log/syslog.1 · checked: exact"), 1, 1, "tail -f /var/log/syslog.1 | grep error"},
        {"a quoted phrase", "hello brave world", terminal(Rule::middle), made("\"hello brave world\" · checked: exact"),
         1, 1, "echo \"hello brave world\" > out.txt"},
        {"the start of a quoted phrase", "hello brave", terminal(Rule::middle), made("hello brave · checked: exact"), 1,
         1, "echo \"hello brave world\" > out.txt"},
        {"the end of a quoted phrase", "brave world", terminal(Rule::before), made("brave world · checked: exact"), 1, 1,
         "echo \"hello brave world\" > out.txt"},
        // A word the user said that recognition misread and the plan left out: the selection is
        // the plan's, but not the phrase asked for.
        {"a spoken word the plan lacks", "src net socket cpp 142 17", terminal(Rule::middle),
         made("net/socket.cpp:142:17: · selected text lacks \u201csrc\u201d"), 1, 1, "cc 6rc/net/socket.cpp:142:17: error"},
        // The line's last word in the grid's last column: a release past the grid takes the line's
        // end, and the end comes back into the last cell, past its middle.
        {"a phrase in the last column", "river bank", terminal(Rule::middle, [](FakeTerminal& t) {
             t.line = "the road ends at the river bank";
             t.columns = std::int64_t(t.line.size());
         }),
         made("river bank · checked: fixed in 1 step"), 2, 2, "the road ends at the river bank"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        SetUp();
        trusted = false;
        desktop->classes[10] = row.windowClass;
        const std::string& shown = row.shown.empty() ? line : row.shown;
        ocr->setLines({recognizedLine(shown, 0, 100)});
        const auto p = plan(phrases(row.phrase), frame());
        ASSERT_EQ(p.method, Method::ocr);
        auto terminal = std::make_shared<FakeTerminal>(row.terminal);
        terminal->line = shown;
        terminal->clipboard = clipboard;
        injector = std::make_shared<RecordingInjector>(clock);
        injector->react = [terminal](const HelperInputEvent& e) { (*terminal)(e); };
        clipboard->select("what was selected before");
        const auto clears = clipboard->primaryClears();
        EXPECT_EQ(commit(p.id, p.start, p.end), row.result);
        // A commit that did not select the words leaves the primary selection as it found it.
        if (row.result.method == Method::none) {
            EXPECT_EQ(clipboard->primaryText(), "what was selected before");
        }
        EXPECT_EQ(terminal->drags, row.drags);
        EXPECT_EQ(terminal->shiftedDrags, row.shiftedDrags);
        // The last selection is taken away before every drag.
        EXPECT_EQ(clipboard->primaryClears() - clears, row.drags);
        // No key but Shift, which types nothing.
        for (const auto& k : injector->keys()) EXPECT_EQ(k.code, 56);
    }
}

TEST_F(CommitTest, TheDragOverATerminalEndsAQuarterCellPastTheText) {
    trusted = false;
    desktop->classes[10] = {"xterm", "XTerm"};
    ocr->setLines({recognizedLine("say hello there. world now", 0, 100)});
    const auto p = plan(phrases("hello there"), frame());
    ASSERT_EQ(p.method, Method::ocr);
    clipboard->select("hello there");
    // One short at the end: dragged again with the end a cell further right, and never fixed by a
    // key, which the terminal's program would get.
    EXPECT_EQ(commit(p.id, p.start, p.end), SmartTexts::failure("Found the text but couldn't select it.", "screen"));
    EXPECT_EQ(lines.back(), "smart commit not made: the terminal selected nothing");
    using E = HelperInputEvent;
    // From a quarter of a cell into "hello" to a quarter of a cell past "there.", Shift held
    // throughout, so that a program that asked for mouse reports does not get the drag instead.
    const Point start{42.5, 110}, end{162.5, 110};
    const std::vector<E> drag = {
        {E::Key{56, true, {}}},
        {E::MouseMove{start.x, start.y + 1}},
        {E::MouseMove{start.x, start.y}},
        {E::MouseButton{HelperMouseButton::left, true, start.x, start.y}},
        {E::MouseMove{start.x + 1, start.y}},
        {E::MouseMove{(start.x + end.x) / 2, 110}},
        {E::MouseMove{end.x, end.y}},
        {E::MouseButton{HelperMouseButton::left, false, end.x, end.y}},
        {E::Key{56, false, {}}},
    };
    const auto sent = [&] {
        std::vector<E> posted;
        for (const auto& e : injector->posted()) posted.push_back(e.event);
        return posted;
    };
    EXPECT_EQ(sent(), drag);

    // Each drag a cell further while the selection stays one short at its end, then given up.
    injector = std::make_shared<RecordingInjector>(clock);
    injector->react = [&](const HelperInputEvent& e) {
        if (auto* b = std::get_if<E::MouseButton>(&e.value); b && !b->isDown) clipboard->select("hello there");
    };
    EXPECT_EQ(commit(p.id, p.start, p.end), SmartTexts::failure("Found the text but couldn't select it.", "screen"));
    EXPECT_EQ(lines.back(), "smart commit not made: ends still off by 0/1 characters");
    std::vector<double> releases;
    std::vector<std::int64_t> pressed, lifted;
    for (const auto& e : injector->posted())
        if (auto* b = std::get_if<E::MouseButton>(&e.event.value)) {
            if (!b->isDown) releases.push_back(b->x);
            (b->isDown ? pressed : lifted).push_back(e.atMs);
        }
    EXPECT_EQ(releases, (std::vector<double>{162.5, 172.5, 182.5}));
    // Never so soon after the last drag that the terminal would take the press for a double click.
    ASSERT_EQ(pressed.size(), 3u);
    for (std::size_t i = 1; i < pressed.size(); ++i) EXPECT_GE(pressed[i] - lifted[i - 1], 600);

    // Without a clipboard nothing can be read back.
    auto withoutClipboard = std::const_pointer_cast<SmartServices>(services());
    withoutClipboard->clipboard = nullptr;
    planner = std::make_shared<DesktopSmartPlanner>(withoutClipboard);
    const auto q = planner->plan(phrases("hello there"), same, frame());
    EXPECT_EQ(commit(q.id, q.start, q.end).detail, "hello there. · couldn't read the selection back");

    // Input that fails half-way (the display went away as the button went down): the button and
    // Shift are released all the same, and the commit says it could not select.
    planner = std::make_shared<DesktopSmartPlanner>(services());
    const auto r = planner->plan(phrases("hello there"), same, frame());
    injector = std::make_shared<RecordingInjector>(clock);
    injector->react = [](const HelperInputEvent& e) {
        if (auto* b = std::get_if<E::MouseButton>(&e.value); b && b->isDown) throw std::runtime_error("display gone");
    };
    EXPECT_EQ(commit(r.id, r.start, r.end), SmartTexts::failure("Found the text but couldn't select it.", "screen"));
    const std::vector<E> released = {
        {E::Key{56, true, {}}},
        {E::MouseMove{start.x, start.y + 1}},
        {E::MouseMove{start.x, start.y}},
        {E::MouseButton{HelperMouseButton::left, true, start.x, start.y}},
        {E::MouseButton{HelperMouseButton::left, false, start.x, start.y}},
        {E::Key{56, false, {}}},
    };
    EXPECT_EQ(sent(), released);
}

TEST_F(CommitTest, LongDetailsAreShortened) {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "word" + std::to_string(i % 10) + " ";
    ax->node(field).value = AccessibleValue{text};
    const auto p = plan(phrases("word0 word1 word2", "word8 word9", SmartUnit::paragraph));
    ASSERT_EQ(p.method, Method::accessibility);
    const auto r = commit(p.id, 0, std::int64_t(p.words.size()) - 1);
    const std::string shown = r.detail.substr(0, r.detail.find(" · "));
    EXPECT_EQ(shown, text.substr(0, 60) + " … " + text.substr(text.size() - 26, 25));
}

TEST_F(CommitTest, CommitsNeverInterleave) {
    trusted = false;
    ocr->setLines({recognizedLine("say hello there. world now", 0, 100)});
    auto pool = std::make_shared<WorkerPool>("commits", 2);
    planner = std::make_shared<DesktopSmartPlanner>(services(pool));
    const auto p = planner->plan(phrases("hello there"), same, frame());
    clipboard->select("x");
    injector->react = [](const HelperInputEvent&) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    std::atomic<int> done{0};
    planner->commit(p.id, 0, 1, injector, [&](const SmartSelectResult&) { ++done; });
    planner->commit(p.id, 2, 3, injector, [&](const SmartSelectResult&) { ++done; });
    for (int i = 0; i < 500 && done < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(done, 2);
    pool->stop();
    const auto posted = injector->posted();
    std::vector<double> xs;
    for (const auto& e : posted)
        if (auto* m = std::get_if<HelperInputEvent::MouseMove>(&e.event.value)) xs.push_back(m->x);
    ASSERT_EQ(xs.size(), 4u);
    // Each commit's two moves come together: a click and a shift-click of one commit.
    EXPECT_TRUE((xs[0] < xs[1]) && (xs[2] < xs[3]));
    EXPECT_TRUE(xs[1] < 100 || xs[0] > 100); // the second commit's moves never sit between the first's
}

} // namespace
