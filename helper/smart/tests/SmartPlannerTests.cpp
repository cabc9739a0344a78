/*
 * Checks how text is gathered from the in-memory desktop and turned into a plan of words with
 * rectangles, and how windows are raised for it. The first group calls the static steps of
 * SmartPlanner directly: collecting text, finding a text element and cutting words. The second
 * runs whole plans through DesktopSmartPlanner, from the accessibility tree or a recognised frame,
 * and checks the words, messages, activations and calls to the recognizer. Limits on depth,
 * element count, time and plan size are tested at or near their edges. Planners hold the tree that
 * existed when they were made, so a test that resets the fixture makes a new one.
 */
#include "core/smart/UnicodeText.hpp"
#include "helper/smart/DesktopSmartPlanner.hpp"
#include "helper/smart/SmartTexts.hpp"
#include "helper/smart/tests/SmartFixture.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using namespace veltrik::smarttest;
using Method = SmartSelectResult::Method;

namespace {

// A video of 1600 by 1200 shows a display of 800 by 600 at the origin, so screen points double:
// (20, 100) becomes (40, 200).
const HelperDisplayMapping doubled{{1600, 1200}, {0, 0}, {800, 600}};

struct GatheringTest : SmartFixture {};

TEST_F(GatheringTest, CollectTextReadsWhatUsersRead) {
    auto label = addText(notesWindow, "", "AXStaticText");
    // The label's value is empty, so its title is read in its place.
    ax->node(label).title = "Title of a label";
    const auto area = addText(notesWindow, "area value");
    // Must not appear in the result: the area above it has a value of its own, and its children
    // are not read again.
    addText(area, "inside the area");
    const auto emptyArea = addGroup(notesWindow, "AXTextArea");
    addText(emptyArea, "inside an empty area", "AXStaticText");
    const auto heading = addText(notesWindow, "A heading", "AXHeading");
    // A heading is different from a text area: its children are read as well as its own value.
    addText(heading, "under the heading", "AXStaticText");
    addText(notesWindow, "a button", "AXButton"); // not a readable role
    // The order is breadth first, so the three direct children of the window come before the two
    // deeper texts. Line breaks count towards the limit: at 20, the 16 characters of the title and
    // one break leave room for "are".
    EXPECT_EQ(SmartPlanner::collectText(*services(), ax->element(notesWindow), 6000),
              "Title of a label\narea value\nA heading\ninside an empty area\nunder the heading");

    // The limit cuts the last piece; what came before stays.
    EXPECT_EQ(SmartPlanner::collectText(*services(), ax->element(notesWindow), 20), "Title of a label\nare");
    EXPECT_EQ(SmartPlanner::collectText(*services(), ax->element(notesWindow), 0), "");
}

TEST_F(GatheringTest, CollectTextBounds) {
    std::int64_t parent = notesWindow;
    // The window is depth 0 and the loop adds 39 groups, which puts "forty" at depth 40, the last
    // one read. "forty-one" is a level deeper and is left out.
    for (int depth = 1; depth < 40; ++depth) parent = addGroup(parent);
    const auto at40 = addText(parent, "forty", "AXStaticText");
    addText(at40, "forty-one", "AXStaticText");
    EXPECT_EQ(SmartPlanner::collectText(*services(), ax->element(notesWindow), 6000), "forty");

    reset();
    // The tree gets 20 groups with 300 children apiece, over 6000 elements, to pass the cap of
    // 5000.
    for (int i = 0; i < 20; ++i) {
        const auto g = addGroup(notesWindow);
        for (int k = 0; k < 300; ++k) addGroup(g);
    }
    // Added last but visited early: breadth first it is the 22nd element, after the window and the
    // 20 groups, so the cap does not cost its text.
    addText(notesWindow, "early", "AXStaticText");
    int before = ax->roleReads;
    EXPECT_EQ(SmartPlanner::collectText(*services(), ax->element(notesWindow), 6000), "early");
    EXPECT_EQ(ax->roleReads - before, 5000);

    clock.tick = 1000; // a millisecond per reading of the clock: 1.2 s is about 1200 elements
    before = ax->roleReads;
    SmartPlanner::collectText(*services(), ax->element(notesWindow), 6000);
    // The tolerance of 2 leaves room for clock readings that do not belong to an element.
    EXPECT_NEAR(ax->roleReads - before, 1200, 2);
}

TEST_F(GatheringTest, FindTextElementStages) {
    const auto focused = addText(notesWindow, "");
    ax->setFocus(notes, focused);
    EXPECT_FALSE(SmartPlanner::findTextElement(*services(), "")); // an empty value gives nothing
    // A hint of only spaces is still a hint: the app search trims it to none and so names every app,
    // and the first one's window is searched, where an empty hint asks only the front focus.
    const auto field = addText(notesWindow, "notes field", "AXTextField");
    EXPECT_FALSE(SmartPlanner::findTextElement(*services(), ""));
    for (const char* blank : {" ", "  \t "}) {
        auto found = SmartPlanner::findTextElement(*services(), blank);
        ASSERT_TRUE(found) << "hint \"" << blank << "\"";
        EXPECT_EQ(ax->idOf(found->element), field);
        EXPECT_EQ(found->app, (SmartSelector::App{notes, "Notes"}));
    }
    // Once the focused element has text, it is taken ahead of the field beside it.
    ax->node(focused).value = AccessibleValue{std::string("front text")};
    auto found = SmartPlanner::findTextElement(*services(), "");
    ASSERT_TRUE(found);
    EXPECT_EQ(ax->idOf(found->element), focused);
    EXPECT_EQ(found->app, (SmartSelector::App{notes, "Notes"}));

    // In the hinted app without a focused text: the longest text input of its window, the first
    // of equals.
    const auto group = addGroup(mailWindow);
    addText(group, "0123456789", "AXTextField");                  // found second, breadth first
    // Both values have 10 characters. This one was added later but is a level higher, so the
    // search meets it first and it wins the tie. The longer static label does not compete, as it
    // is not an input.
    const auto first = addText(mailWindow, "abcdefghij", "AXTextField"); // found first
    addText(mailWindow, "a label that is much longer", "AXStaticText");
    found = SmartPlanner::findTextElement(*services(), "Mail");
    ASSERT_TRUE(found);
    EXPECT_EQ(ax->idOf(found->element), first);
    EXPECT_EQ(found->app, (SmartSelector::App{mail, "Mail"}));
    // Eleven characters beat ten, so length decides before the order of the search.
    const auto longer = addText(group, "0123456789X", "AXTextField");
    found = SmartPlanner::findTextElement(*services(), "Mail");
    EXPECT_EQ(ax->idOf(found->element), longer);

    // A hint that names no app falls back to all of them: Notes is the first.
    found = SmartPlanner::findTextElement(*services(), "Calendar");
    EXPECT_EQ(ax->idOf(found->element), focused);
}

TEST_F(GatheringTest, PlanWords) {
    // Twenty words "w0" ... "w19", each character 10 points wide on one line; "w1x" wraps.
    std::u16string text;
    // "w0" to "w9" take three places each with their space, so "w10" starts at 30; from there a
    // word takes four.
    for (int i = 0; i < 20; ++i) text += (i ? u" w" : u"w") + unicode::toUtf16(std::to_string(i));
    const auto e = addText(notesWindow, unicode::toUtf8(text));
    for (std::int64_t i = 0; i < std::int64_t(text.size()); ++i)
        ax->node(e).characterBounds[i] = Rect{{double(i) * 10, 100}, {10, 20}};
    const auto wrapped = std::int64_t(text.find(u"w15")) + 2; // the "5" of "w15" is on the next line
    ax->node(e).characterBounds[wrapped] = Rect{{0, 120}, {10, 20}};
    // The range covers 31 to 41, which is "10 w11 w12": 2 + 1 + 3 + 1 + 3 characters.
    const TextRange target{std::int64_t(text.find(u"w10")) + 1, 10}; // from inside "w10" to the end of "w12"
    auto pw = SmartPlanner::planWords(*services(), text, target, ax->element(e), doubled);
    // Up to six words of context stand on either side of the target: "w4" to "w9" before it and
    // "w13" to "w18" after it.
    ASSERT_EQ(pw.words.size(), 6u + 3u + 6u);
    EXPECT_EQ(pw.start, 6);
    EXPECT_EQ(pw.end, 8);
    EXPECT_EQ(pw.words.front().text, "w4");
    EXPECT_EQ(pw.words.back().text, "w18");
    EXPECT_EQ(pw.words[6].text, "10"); // only the part inside the range
    EXPECT_EQ(pw.ranges[6], (TextRange{target.location, 2}));
    EXPECT_EQ(pw.words[8].text, "w12");
    // The part "10" starts at offset 31, so its left edge is 310 points, or 620 in the video. Two
    // characters of 10 by 20 points become 40 by 40.
    EXPECT_EQ(pw.words[6].rect, (Rect{{2 * 10.0 * double(target.location), 200}, {40, 40}}));
    EXPECT_EQ(pw.words[11].text, "w15");
    // An empty rectangle is given because one box around both pieces would cover words that do not
    // belong to it.
    EXPECT_EQ(pw.words[11].rect, Rect{}); // broken across lines

    // A target at the start has no words before it; a zero display gives zero rectangles.
    pw = SmartPlanner::planWords(*services(), text, {0, 2}, ax->element(e), HelperDisplayMapping{{1600, 1200}, {}, {}});
    EXPECT_EQ(pw.start, 0);
    // The target "w0" and six words after it.
    EXPECT_EQ(pw.words.size(), 7u);
    for (const auto& w : pw.words) EXPECT_EQ(w.rect, Rect{});
    // A range of spaces holds no words, so the plan is empty even though the range is not.
    EXPECT_TRUE(SmartPlanner::planWords(*services(), u"   ", {0, 3}, ax->element(e), doubled).words.empty());
}

struct PlannerTest : SmartFixture {
    std::vector<std::string> lines;
    // Takes the services as they are now, so it has to be called after reset(). The log callback
    // writes into this fixture, which must outlive the planner.
    std::shared_ptr<DesktopSmartPlanner> make() {
        auto planner = std::make_shared<DesktopSmartPlanner>(services());
        planner->log = [this](std::string_view line) { lines.emplace_back(line); };
        return planner;
    }
};

TEST_F(PlannerTest, IdsFailuresAndTheStoredPlan) {
    auto planner = make();
    addText(notesWindow, "hello there world");
    auto found = planner->plan(phrases("hello there"), doubled, nullptr);
    // Ids start at 1 and also rise for plans that fail, as the next two plans show.
    EXPECT_EQ(found.id, 1u);
    EXPECT_EQ(found.method, Method::accessibility);
    EXPECT_EQ(found.appName, "Notes");
    EXPECT_EQ(found.detail, "");
    const auto missing = planner->plan(phrases("budget review"), doubled, frame());
    EXPECT_EQ(missing.id, 2u);
    EXPECT_EQ(missing.method, Method::none);
    EXPECT_TRUE(missing.words.empty());
    EXPECT_EQ(missing.detail, "Couldn't find “budget review” on screen.");
    EXPECT_EQ(ocr->calls(), 1);
    EXPECT_EQ(planner->plan(phrases("budget review"), doubled, nullptr).id, 3u);
    EXPECT_EQ(ocr->calls(), 1); // without a frame only the tree is tried
    // The three words are the two of the phrase and "world" as context; the brackets give the
    // first and last target word, counted from 0.
    EXPECT_EQ(lines.at(0), "smart plan " + phrases("hello there").summary() +
                               " → method accessibility words 3 [0…1] “hello there”");

    // The failed plan replaced the found one.
    std::optional<SmartSelectResult> committed;
    // The latest plan has id 3, so id 1 no longer matches. The callback has run by the time
    // commit() returns, because the worker is inline.
    planner->commit(1, 0, 1, injector, [&](const SmartSelectResult& r) { committed = r; });
    EXPECT_EQ(committed, SmartTexts::failure("That preview expired; try again."));

    struct Row {
        SmartVoiceCommand command;
        std::string detail;
    };
    auto nth = target(SmartTargetKind::nth);
    // Negative ordinals count from the end, so -2 is the second to last; with bullets set, the
    // message names a bullet instead of a unit.
    nth.ordinal = -2;
    nth.bullets = true;
    auto third = target(SmartTargetKind::nth, SmartUnit::sentence);
    third.ordinal = 3;
    const Row rows[] = {
        {target(SmartTargetKind::current), "Nothing for the Mac to find."},
        {target(SmartTargetKind::all), "Nothing for the Mac to find."},
        {nth, "Couldn't find the second to last bullet."},
        {third, "Couldn't find the third sentence."},
        {target(SmartTargetKind::nth, SmartUnit::paragraph), "Couldn't find the #0 paragraph."},
        {target(SmartTargetKind::lastSentence),
         "Put the cursor in a text field first (or this app has no Accessibility text)."},
        {target(SmartTargetKind::atPointer), "No text under the pointer."},
    };
    for (const auto& row : rows) {
        // The messages must be the same with and without a frame; the recognizer has no lines
        // here, so it cannot supply a match.
        for (auto f : {PixelBufferRef{}, frame()}) {
            const auto plan = planner->plan(row.command, doubled, f);
            EXPECT_EQ(plan.method, Method::none) << row.detail;
            EXPECT_EQ(plan.detail, row.detail);
        }
    }
}

TEST_F(PlannerTest, WithoutTrustOnlyTheFrame) {
    trusted = false;
    auto planner = make();
    addText(notesWindow, "hello there world");
    ocr->setLines({recognizedLine("say hello there world", 0, 0)});
    auto plan = planner->plan(phrases("hello there"), doubled, frame());
    EXPECT_EQ(plan.method, Method::ocr);
    EXPECT_EQ(plan.appName, "screen");
    EXPECT_EQ(plan.selectedText(), "hello there");
    EXPECT_EQ(plan.words.size(), 4u);
    // "hello" starts after the four characters of "say ", at x 40. Recognised boxes are already in
    // video pixels and are not doubled.
    EXPECT_EQ(plan.words[1].rect, (Rect{{40, 0}, {50, 20}}));
    plan = planner->plan(phrases("budget review"), doubled, frame());
    EXPECT_EQ(plan.detail, "Allow Accessibility for Quorvantel Helper.");
    // The text is in the tree too, but without trust no element's role may be read, even when the
    // frame gives no match.
    EXPECT_EQ(ax->roleReads, 0);

    // The last sentence and paragraph never come from the frame.
    trusted = true;
    // Counted from here because the plans above have used the recognizer; the two plans below are
    // given a frame and must leave it unread.
    const int calls = ocr->calls();
    planner->plan(target(SmartTargetKind::lastSentence), doubled, frame());
    planner->plan(target(SmartTargetKind::lastParagraph), doubled, frame());
    EXPECT_EQ(ocr->calls(), calls);
}

TEST_F(PlannerTest, AccessibilityTargets) {
    auto planner = make();
    const auto e = addText(notesWindow, "One two three. Four five six.\n- apple\n- pear\n");
    ax->setFocus(notes, e);
    // The cursor stands right after "six.": the first sentence and its space take 15 characters
    // and the second takes 14.
    ax->node(e).selection = TextRange{29, 0};
    auto plan = planner->plan(target(SmartTargetKind::lastSentence), doubled, nullptr);
    EXPECT_EQ(plan.selectedText(), "Four five six.");
    // The four words after the target are "-", "apple", "-" and "pear", so a bullet mark counts as
    // a word of context.
    EXPECT_EQ(plan.words.size(), 10u); // three words before, four after

    auto nth = target(SmartTargetKind::nth);
    nth.ordinal = -1;
    nth.bullets = true;
    // A bullet is returned without its mark.
    EXPECT_EQ(planner->plan(nth, doubled, nullptr).selectedText(), "pear");

    // A background app is activated and given 200 ms; an active one is not.
    desktop->frontmost = mail;
    planner->plan(target(SmartTargetKind::lastSentence), doubled, nullptr);
    EXPECT_EQ(desktop->activations, std::vector<std::uint32_t>{});
    const auto inMail = addText(mailWindow, "Mail text here.");
    ax->setFocus(mail, inMail);
    desktop->frontmost = notes;
    // The hint and the phrase are in lower case while the app and its text have a capital, so
    // neither match depends on case.
    plan = planner->plan(phrases("mail text", "", SmartUnit::range, "mail"), doubled, nullptr);
    EXPECT_EQ(plan.appName, "Mail");
    EXPECT_EQ(desktop->activations, std::vector<std::uint32_t>{20});
    // The wait went through the service's sleep, which moves the manual clock by exactly that
    // much.
    EXPECT_EQ(clock.ms(), 200);
    planner->plan(phrases("mail text", "", SmartUnit::range, "mail"), doubled, nullptr);
    // The first plan left Mail in front, so the second has nothing to raise.
    EXPECT_EQ(desktop->activations.size(), 1u);
}

TEST_F(PlannerTest, TheWindowHoldingTheTextIsRaised) {
    // Notes has a second window, behind its first and inside its frame; the phrase is only there.
    addWindow(11, notes, Rect{{400, 300}, {300, 200}});
    desktop->classes[11] = {"notes", "Notes"};
    // The frame is 2 points inside window 11 at the left, right and bottom and 22 at the top. It
    // also lies inside window 10, so taking the first window that contains it would raise the
    // wrong one.
    const auto second = addNode(notes, "AXWindow", notesApp, Rect{{402, 322}, {296, 176}}); // no decorations
    const auto text = addText(second, "Only the second window says hello there.");
    addText(notesWindow, "The first window says something else.");
    auto planner = SmartPlanner::make(services());
    const auto plan = planner->plan(phrases("hello there"), doubled, nullptr);
    ASSERT_EQ(plan.method, Method::accessibility) << plan.detail;
    EXPECT_EQ(desktop->activations, std::vector<std::uint32_t>{11});
    EXPECT_EQ(desktop->activeWindow(), 11u);
    EXPECT_EQ(clock.ms(), 200);

    // The selector raises it too, from behind the first window again.
    desktop->activate(10);
    // activate() is itself recorded, so the list is emptied to leave just what the selector does.
    desktop->activations.clear();
    auto selector = SmartSelector::make(services());
    std::optional<SmartSelectResult> selected;
    selector->select(phrases("hello there"), nullptr, [&](const SmartSelectResult& r) { selected = r; });
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->method, Method::accessibility);
    EXPECT_EQ(desktop->activations, std::vector<std::uint32_t>{11});
    // "hello there" starts at 28. The length is 12, not 11, because the selection takes the whole
    // last word with its full stop.
    EXPECT_EQ(ax->node(text).selection, (TextRange{28, 12}));

    // Without a frame to match, the app's front window stands in.
    ax->node(second).frame.reset();
    // Mail goes to the front first; otherwise Notes might need no raising and the choice of window
    // would not show.
    desktop->activate(20);
    desktop->activations.clear();
    planner->plan(phrases("hello there"), doubled, nullptr);
    // Window 10 is raised although the text belongs to the second window, since its element can no
    // longer be matched by frame.
    EXPECT_EQ(desktop->activations, std::vector<std::uint32_t>{10});
}

TEST(TerminalClass, ByTheNamesOfTheWindowsClass) {
    struct Row {
        std::vector<std::string> names;
        bool terminal;
    };
    // The rows cover names with suffixes, dotted prefixes and different capitals. A window without
    // class names counts as no terminal.
    const Row rows[] = {
        {{"xterm", "XTerm"}, true},
        {{"gnome-terminal-server", "Gnome-terminal"}, true},
        {{"konsole", "konsole"}, true},
        {{"kitty", "kitty"}, true},
        {{"urxvt", "URxvt"}, true},
        {{"Alacritty", "Alacritty"}, true},
        {{"org.wezfurlong.wezterm", "org.wezfurlong.wezterm"}, true},
        {{"st-256color", "St"}, true},
        {{"mousepad", "Mousepad"}, false},
        {{"gedit", "Gedit"}, false},
        {{"Navigator", "firefox"}, false},
        {{}, false},
    };
    // The failure message reads the first name, which does not exist in the last row, hence the
    // test for an empty list.
    for (const auto& row : rows)
        EXPECT_EQ(SmartServices::terminalClass(row.names), row.terminal) << (row.names.empty() ? "" : row.names[0]);
}

TEST_F(PlannerTest, AtPointerWalksUpSevenParents) {
    auto planner = make();
    pointer = Point{50, 50};
    for (int levels : {7, 8}) {
        // A new tree for each depth, so that groups from the round before cannot answer the point.
        // The pointer is kept, but the planner must be made anew.
        reset();
        const auto field = addText(notesWindow, "First sentence here. Second one.");
        ax->node(field).frame = Rect{{0, 0}, {400, 400}};
        std::int64_t hit = field;
        // The groups are nested inside the field, and the search starts from the deepest. With 7
        // of them the field is the seventh parent and is reached; with 8 it is one step too far.
        for (int i = 0; i < levels; ++i) {
            MemoryAccessibility::Node n;
            n.pid = notes;
            n.role = "AXGroup";
            n.frame = Rect{{0, 0}, {400, 400}};
            n.parent = hit;
            hit = ax->add(n);
        }
        auto p = make()->plan(target(SmartTargetKind::atPointer, SmartUnit::sentence), doubled, nullptr);
        if (levels == 7) {
            // No character answers the point: the first sentence is taken.
            EXPECT_EQ(p.method, Method::accessibility);
            EXPECT_EQ(p.selectedText(), "First sentence here.");
            // Offset 25 falls inside "Second", which starts at 21, so the sentence around that
            // character is chosen instead of the first.
            ax->node(field).rangeAt = [](Point) { return std::optional<TextRange>(TextRange{25, 1}); };
            EXPECT_EQ(make()->plan(target(SmartTargetKind::atPointer, SmartUnit::sentence), doubled, nullptr)
                          .selectedText(),
                      "Second one.");
        } else {
            EXPECT_EQ(p.method, Method::none);
            EXPECT_EQ(p.detail, "No text under the pointer.");
        }
    }
}

TEST_F(PlannerTest, AtPointerOnTheFrame) {
    trusted = false;
    pointer = Point{31, 12}; // video (62, 24): nearest to "stop." of the second line
    // The lines are 20 high and start 22 apart, so they form one paragraph and a sentence can run
    // from one into the next.
    ocr->setLines({recognizedLine("It ends. This one", 0, 0), recognizedLine("has a stop. Next", 0, 22)});
    auto plan = make()->plan(target(SmartTargetKind::atPointer, SmartUnit::sentence), doubled, frame());
    EXPECT_EQ(plan.method, Method::ocr);
    EXPECT_EQ(plan.selectedText(), "This one has a stop.");
    EXPECT_EQ(plan.words.size(), 8u);
    // "It ends." supplies the two words before the target; five target words and "Next" make up
    // the eight.
    EXPECT_EQ(plan.start, 2);
    plan = make()->plan(target(SmartTargetKind::atPointer, SmartUnit::paragraph), doubled, frame());
    EXPECT_EQ(plan.selectedText(), "It ends. This one has a stop. Next");
}

TEST_F(PlannerTest, PlansAreCappedAtTheWireLimit) {
    std::string text;
    // One word more than a plan may hold, to test the edge. The plan is refused as a whole and not
    // cut to 4000 words.
    for (int i = 0; i < 4001; ++i) text += "word ";
    const auto e = addText(notesWindow, text);
    ax->setFocus(notes, e);
    ax->node(e).selection = TextRange{std::int64_t(text.size()), 0};
    const auto plan = make()->plan(target(SmartTargetKind::lastParagraph), doubled, nullptr);
    EXPECT_EQ(plan.method, Method::none);
    EXPECT_TRUE(plan.words.empty());
    EXPECT_EQ(plan.detail, "That text is too long to preview (4001 words; at most 4000).");
}

TEST_F(PlannerTest, Context) {
    trusted = false;
    auto planner = make();
    // Without trust and without a frame there is no source to read, so both the name and the text
    // are empty.
    EXPECT_EQ(planner->context("", nullptr), (std::pair<std::string, std::string>{"", ""}));
    ocr->setLines({recognizedLine("seen on", 0, 0), recognizedLine("the screen", 0, 30)});
    EXPECT_EQ(planner->context("", frame()), (std::pair<std::string, std::string>{"screen", "seen on\nthe screen"}));

    trusted = true;
    const std::string shortText(150, 'a'), longLine(400, 'b');
    addText(notesWindow, shortText, "AXStaticText");
    ocr->setLines({recognizedLine(longLine, 0, 0)});
    // The tree gives 150 characters, too few to skip the frame, and the longer recognised text is
    // used. The app's name still comes from the tree and does not become "screen".
    EXPECT_EQ(planner->context("", frame()), (std::pair<std::string, std::string>{"Notes", longLine}));
    EXPECT_EQ(planner->context("", nullptr), (std::pair<std::string, std::string>{"Notes", shortText}));
    const std::string enough(200, 'c');
    addText(notesWindow, enough, "AXStaticText");
    // The tree now yields 150 + 1 + 200 = 351 characters, enough that the recognizer is not called
    // although a frame is given.
    const int calls = ocr->calls();
    EXPECT_EQ(planner->context("", frame()).second, shortText + "\n" + enough);
    EXPECT_EQ(ocr->calls(), calls);
}

} // namespace
