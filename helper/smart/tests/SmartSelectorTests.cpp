/*
 * Runs SmartSelector against a fixture whose accessibility tree, OCR, desktop and clock are all
 * set by the test, and checks both the answer and the work done to reach it. Some cases call
 * findCandidate directly to see which text the search picks; the others go through select and so
 * cover activation, the selection write and the OCR fallback as well. Counters such as roleReads
 * and calls() show where a search stopped or that a path was not taken. Several tests run cases in
 * turn over one fixture, so a flag or selection set by one case holds for the next until it is
 * changed or reset() is called.
 */
#include "core/smart/UnicodeText.hpp"
#include "helper/smart/SmartSelector.hpp"
#include "helper/smart/SmartTexts.hpp"
#include "helper/smart/tests/SmartFixture.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using namespace veltrik::smarttest;
using Method = SmartSelectResult::Method;

namespace {

struct SelectorTest : SmartFixture {
    // Each call uses a new selector and counts on the callback having run by the time select
    // returns. The count catches a callback that is left out or made twice; without an answer the
    // default result is returned.
    SmartSelectResult select(const SmartVoiceCommand& command, PixelBufferRef frame = nullptr) {
        std::optional<SmartSelectResult> result;
        int calls = 0;
        SmartSelector::make(services())->select(command, frame, [&](const SmartSelectResult& r) {
            result = r;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return result.value_or(SmartSelectResult{});
    }
    // A text without a match counts as 0, so the tests can compare plain numbers.
    double score(const std::string& phrase, const std::string& text) {
        auto m = SmartPlan::locateWithCorrection(phrase, "", SmartUnit::range, unicode::toUtf16(text));
        return m ? m->score : 0;
    }
};

// Both a text and a frame are on offer here, so the zero counts show that neither source was
// asked, not that there was nothing to read.
TEST_F(SelectorTest, TargetsWithNothingToFindAnswerAtOnce) {
    addText(notesWindow, "some text");
    for (auto kind : {SmartTargetKind::current, SmartTargetKind::all, SmartTargetKind::atPointer, SmartTargetKind::nth}) {
        const auto r = select(target(kind), frame());
        EXPECT_EQ(r, SmartTexts::failure("Nothing for the Mac to find.")) << int(kind);
    }
    EXPECT_EQ(ax->roleReads, 0);
    EXPECT_EQ(ocr->calls(), 0);
}

TEST_F(SelectorTest, SearchRulesAcrossApps) {
    // Scores of the texts below, as the locator gives them: 5/6, 6/7 and 9/10 of the words.
    const std::string five = "alpha bravo charlie delta echo foxtrot";
    // Seven words in the phrase, six of which survive in the text with "zulu" at its end: 6/7 is
    // about 0.857, just under the 0.9 that ends a search.
    const std::string six = "alpha bravo charlie delta echo foxtrot golf";
    const std::string nine = "alpha bravo charlie delta echo foxtrot golf hotel india juliet";
    // These asserts pin the scores first. If the locator's scoring changed, the search cases below
    // could otherwise pass or fail for a reason that has nothing to do with the search.
    ASSERT_NEAR(score(five, "alpha bravo charlie delta echo zulu"), 5.0 / 6, 1e-9);
    ASSERT_NEAR(score(six, "alpha bravo charlie delta echo foxtrot zulu"), 6.0 / 7, 1e-9);
    ASSERT_NEAR(score(nine, "alpha bravo charlie delta echo foxtrot golf hotel india zulu"), 0.9, 1e-9);

    {
        SCOPED_TRACE("a hit below 0.9 lets the next app be searched, and a better one there wins");
        // Five of the seven words match, about 0.714, against 0.857 for the text in Mail. Both
        // stay under 0.9, so the two apps are compared.
        const std::string worse = "alpha bravo charlie delta echo zulu yankee";
        ASSERT_NEAR(score(six, worse), 5.0 / 7, 1e-9);
        addText(notesWindow, worse);
        const auto better = addText(mailWindow, "alpha bravo charlie delta echo foxtrot zulu");
        auto command = phrases(six);
        const auto c = SmartSelector::findCandidate(*services(), command);
        ASSERT_TRUE(c);
        EXPECT_EQ(ax->idOf(c->element), better);
        EXPECT_EQ(c->app.pid, mail);
        EXPECT_EQ(ax->idOf(c->window), mailWindow);
    }
    {
        SCOPED_TRACE("a hit of 0.9 ends the search before the second app is opened");
        reset();
        const auto first = addText(notesWindow, "alpha bravo charlie delta echo foxtrot golf hotel india zulu");
        // Mail holds the whole phrase and would win if it were read, so getting the Notes text
        // back proves that the search ended early.
        addText(mailWindow, nine);
        const int before = ax->roleReads;
        const auto c = SmartSelector::findCandidate(*services(), phrases(nine));
        ASSERT_TRUE(c);
        EXPECT_EQ(ax->idOf(c->element), first);
        EXPECT_NEAR(c->match.score, 0.9, 1e-9);
        EXPECT_EQ(ax->roleReads - before, 2); // the window and its one text, nothing of Mail
    }
}

TEST_F(SelectorTest, TiesHitsAndHints) {
    // Equal scores: the shallower element, found first breadth first, wins.
    const auto group = addGroup(notesWindow);
    // The group was added before the shallow text, so a depth-first walk would meet this one
    // first. That makes the order of the walk visible in the result.
    addText(group, "deep hello world");
    const auto shallow = addText(notesWindow, "hello world up here");
    auto c = SmartSelector::findCandidate(*services(), phrases("hello world"));
    ASSERT_TRUE(c);
    EXPECT_EQ(ax->idOf(c->element), shallow);
    EXPECT_EQ(c->text, u"hello world up here");
    EXPECT_EQ(c->match, (TextLocator::Match{0, 11, 1.0}));

    // A hit is never descended into; a text without the phrase is.
    reset();
    // Three of the four words match, which is enough for a hit. If the search went below it, its
    // child would be met before the equal text under the miss and would win the tie, so finding
    // the inner one shows that the hit was not entered.
    const auto outer = addText(notesWindow, "alpha bravo charlie zulu");
    addText(outer, "alpha bravo charlie delta");
    const auto miss = addText(notesWindow, "nothing here");
    const auto inner = addText(miss, "alpha bravo charlie delta");
    c = SmartSelector::findCandidate(*services(), phrases("alpha bravo charlie delta"));
    ASSERT_TRUE(c);
    EXPECT_EQ(ax->idOf(c->element), inner);

    // The hint narrows the search to Mail, even with a better text in Notes.
    reset();
    addText(notesWindow, "hello world");
    const auto inMail = addText(mailWindow, "well hello world");
    // Without the hint the full match in Notes would end the search before Mail was opened.
    c = SmartSelector::findCandidate(*services(), phrases("hello world", "", SmartUnit::range, "mail app"));
    ASSERT_TRUE(c);
    EXPECT_EQ(ax->idOf(c->element), inMail);

    // A static text that is not selectable is no text element; one that is counts.
    reset();
    const auto label = addText(notesWindow, "hello world", "AXStaticText");
    ax->node(label).selectionSettable = false;
    EXPECT_FALSE(SmartSelector::findCandidate(*services(), phrases("hello world")));
    ax->node(label).selectionSettable = true;
    EXPECT_TRUE(SmartSelector::findCandidate(*services(), phrases("hello world")));
}

TEST_F(SelectorTest, CorrectedPhraseScoresLess) {
    addText(notesWindow, "the quick brown fox jumps");
    // One letter differs from "brown fox". The match covers the words as they stand in the text, 9
    // units from offset 10, and scores 0.95 instead of 1.
    const auto c = SmartSelector::findCandidate(*services(), phrases("brawn fox"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->match, (TextLocator::Match{10, 9, 0.95}));
}

TEST_F(SelectorTest, SearchLimits) {
    {
        SCOPED_TRACE("depth 40 is read, 41 is not");
        std::int64_t parent = notesWindow;
        // The window is depth 0 and the loop adds 39 nested groups at depths 1 to 39, so the text
        // added next sits at 40.
        for (int depth = 1; depth < 40; ++depth) parent = addGroup(parent);
        const auto at40 = addText(parent, "nothing");
        addText(at40, "hello world"); // depth 41
        EXPECT_FALSE(SmartSelector::findCandidate(*services(), phrases("hello world")));
        ax->node(at40).value = AccessibleValue{std::string("hello world")};
        EXPECT_TRUE(SmartSelector::findCandidate(*services(), phrases("hello world")));
    }
    {
        SCOPED_TRACE("6000 elements per app, 400 children per element");
        reset();
        std::vector<std::int64_t> groups;
        for (int i = 0; i < 20; ++i) groups.push_back(addGroup(notesWindow));
        for (auto g : groups)
            for (int i = 0; i < 300; ++i) addGroup(g);
        const auto wide = addGroup(notesWindow);
        for (int i = 0; i < 400; ++i) addGroup(wide);
        addText(wide, "hello world"); // the 401st child
        const int before = ax->roleReads;
        EXPECT_FALSE(SmartSelector::findCandidate(*services(), phrases("hello world")));
        // Breadth first, the 6000 are the window, its 21 groups and 5978 of the elements below
        // them. Mail's window is still read after that, so the count starts anew for each app.
        EXPECT_EQ(ax->roleReads - before, 6000 + 1); // and Mail's empty window
    }
    {
        SCOPED_TRACE("2.5 s in all, looked at before every element");
        reset();
        std::int64_t g = 0;
        for (int i = 0; i < 10; ++i) {
            g = addGroup(mailWindow);
            for (int k = 0; k < 300; ++k) addGroup(g);
        }
        // The window, 10 groups and 3000 leaves come before this text. That is well under 6000, so
        // time is the only limit that can stop this search.
        addText(g, "hello world"); // after 3000 others
        // With one reading per element, 2.5 s allows about 2500 elements. The bounds below leave
        // room for a few readings made elsewhere.
        clock.tick = 1000; // every reading of the clock takes a millisecond
        const int before = ax->roleReads;
        EXPECT_FALSE(SmartSelector::findCandidate(*services(), phrases("hello world")));
        EXPECT_LT(ax->roleReads - before, 2500);
        EXPECT_GT(ax->roleReads - before, 2400);
    }
}

TEST_F(SelectorTest, PhraseResults) {
    const auto text = addText(notesWindow, "Dear Bob,\nthe meeting moved to Friday. See you.");
    // Mail starts in front, so selecting in Notes has to bring that app forward.
    desktop->frontmost = mail;
    {
        SCOPED_TRACE("selected through accessibility, the app brought forward");
        const auto r = select(phrases("meeting moved"), frame());
        EXPECT_EQ(r, SmartTexts::result(Method::accessibility, "Notes", "meeting moved"));
        // "Dear Bob," and the line break take 10 units and "the " another 4, so the phrase starts
        // at 14; "meeting moved" is 13 long.
        EXPECT_EQ(ax->node(text).selection, (TextRange{14, 13}));
        EXPECT_EQ(desktop->frontmost, notes);
        EXPECT_EQ(ax->focusWrites, 1);
        EXPECT_EQ(clock.ms(), 0); // active at once: no pause
        EXPECT_EQ(ocr->calls(), 0);
    }
    {
        SCOPED_TRACE("an app still not active after activation gets 150 ms");
        desktop->frontmost = mail;
        desktop->find(10)->ignoresWrites = true;
        select(phrases("meeting moved"));
        // The clock stood at 0 after the case before, so this is the one pause.
        EXPECT_EQ(clock.ms(), 150);
        desktop->find(10)->ignoresWrites = false;
    }
    // From here on the tree still finds the phrase but can't select it, which sends select on to
    // OCR when there is a frame. The first try recognises nothing, so the answer names the failed
    // selection and not a missing text.
    ax->node(text).refusesWrites = true;
    EXPECT_EQ(select(phrases("meeting moved"), frame()),
              SmartTexts::failure("Found the text but couldn't select it.", "Notes"));
    EXPECT_EQ(ocr->calls(), 1);
    // The phrase covers characters 4 to 17 of this line, and the result carries the two end points
    // of that part instead of a range.
    ocr->setLines({recognizedLine("the meeting moved to Friday.", 10, 50)});
    auto r = select(phrases("meeting moved"), frame());
    EXPECT_EQ(r.method, Method::ocr);
    EXPECT_EQ(r.appName, "screen");
    EXPECT_EQ(r.detail, "meeting moved");
    EXPECT_EQ(r.startPoint, (Point{52.5, 60}));
    EXPECT_EQ(r.endPoint, (Point{177.5, 60}));

    // Found nowhere, with and without a frame.
    EXPECT_EQ(select(phrases("budget review"), frame()), SmartTexts::failure("Couldn't find “budget review” on screen."));
    const int calls = ocr->calls();
    EXPECT_EQ(select(phrases("budget review")), SmartTexts::failure("Couldn't find “budget review” on screen."));
    EXPECT_EQ(ocr->calls(), calls);
}

TEST_F(SelectorTest, LastUnit) {
    const auto text = addText(notesWindow, "First one. Second one.");
    const std::string noField = "Put the cursor in a text field first (or this app has no Accessibility text).";
    EXPECT_EQ(select(target(SmartTargetKind::lastSentence)), SmartTexts::failure(noField));
    ax->setFocus(notes, text);
    // The text is 22 units long, so this is a caret at its very end. The last sentence starts
    // after "First one. ", at 11, and is 11 long.
    ax->node(text).selection = TextRange{22, 0};
    EXPECT_EQ(select(target(SmartTargetKind::lastSentence)),
              SmartTexts::result(Method::accessibility, "Notes", "Second one."));
    EXPECT_EQ(ax->node(text).selection, (TextRange{11, 11}));
    EXPECT_EQ(desktop->activations.size(), 0u); // nothing is brought forward

    ax->node(text).selection = TextRange{0, 10}; // a selection: the unit ending at its end
    EXPECT_EQ(select(target(SmartTargetKind::lastSentence)).detail, "First one.");
    // With the caret at the start there is nothing before it, which gets a different message from
    // having no field at all.
    ax->node(text).selection = TextRange{0, 0};
    EXPECT_EQ(select(target(SmartTargetKind::lastSentence)), SmartTexts::failure("No sentence before the cursor."));
    EXPECT_EQ(select(target(SmartTargetKind::lastParagraph)), SmartTexts::failure("No paragraph before the cursor."));
    ax->node(text).selection = TextRange{22, 0};
    ax->node(text).refusesWrites = true;
    EXPECT_EQ(select(target(SmartTargetKind::lastParagraph)),
              SmartTexts::failure("This app didn't accept the selection."));
    // A focused element that reports no selection or caret is answered like a missing field.
    ax->node(text).selection.reset();
    EXPECT_EQ(select(target(SmartTargetKind::lastSentence)), SmartTexts::failure(noField));
    desktop->frontmost = std::int32_t(::getpid()); // the helper itself in front
    ax->node(text).selection = TextRange{22, 0};
    EXPECT_EQ(select(target(SmartTargetKind::lastSentence)), SmartTexts::failure(noField));
}

} // namespace
