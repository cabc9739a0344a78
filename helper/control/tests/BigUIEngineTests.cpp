// Big UI's rules over an in-memory display with a hand-driven clock: the debounce, the decisions,
// the record, the restore rules, scheduled restores and changes made by other programs.
#include "helper/control/tests/BigUIRig.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace veltrik;
using namespace veltrik::testing;
using Result = BigUIEngine::Result;

namespace {

const std::string throttledNote = "Display changed a moment ago; try again in a few seconds.";
const std::string large = "Looks like 1680 \u00D7 1050";
const std::string larger = "Looks like 1440 \u00D7 900";

} // namespace

// The record has to be on disk before the display changes, or a run that ended right after the
// switch would leave nothing to restore from. The onSet hook reads the file during the switch,
// which shows the order; a look at the file afterwards could not.
TEST(BigUIEngine, ALevelSwitchesAfterTheDebounceHavingWrittenTheRecordFirst) {
    BigUIRig rig;
    std::optional<BigUIRecord> recordAtSwitch;
    rig.display->onSet = [&](const BigUIMode&) { recordAtSwitch = rig.record(); };
    rig.request(1);
    EXPECT_EQ(rig.takeLines(), std::vector<std::string>{"request level 1 from Test iPad token 1"});
    // 0.24 s is just short of the 0.25 s debounce, so nothing has been answered or switched yet.
    // The next 0.01 s carries the request out.
    rig.queue.advance(0.24);
    EXPECT_TRUE(rig.answers.empty());
    EXPECT_TRUE(rig.display->sets.empty());
    rig.queue.advance(0.01);
    ASSERT_EQ(rig.answers, (std::vector<Result>{{1, large, true}}));
    EXPECT_EQ(rig.current(), 11);
    EXPECT_EQ(recordAtSwitch, nativeRecord);
    EXPECT_EQ(rig.record(), nativeRecord);
    EXPECT_EQ(rig.bigUI->currentLevel(), 1);
    EXPECT_EQ(rig.bigUI->appliedMode(), 11);
    EXPECT_EQ(rig.takeLines(), (std::vector<std::string>{
                                   "apply 1 (level 0, current 1920x1200 px 1920 id 10, applied -, record -) -> apply",
                                   "Big UI 1: 1920x1200 -> 1680x1050 id 11",
                               }));
}

// The second request comes at 0.2 s, so the first one's debounce would end at 0.25 s and the
// second's ends at 0.45 s. The first is dropped by its token, and the display never passes through
// mode 11.
TEST(BigUIEngine, ANewerRequestWithinTheDebounceSupersedesTheOlderOne) {
    BigUIRig rig;
    rig.request(1, "device");
    rig.queue.advance(0.2);
    rig.request(2, "device");
    rig.queue.advance(0.25);
    EXPECT_EQ(rig.answers, (std::vector<Result>{{2, larger, true}}));
    EXPECT_EQ(rig.display->sets, (std::vector<std::pair<std::int32_t, std::uint32_t>>{{12, 1}}));
    EXPECT_EQ(rig.takeLines(), (std::vector<std::string>{
                                   "request level 1 from device token 1",
                                   "request level 2 from device token 2",
                                   "request token 1 superseded",
                                   "apply 2 (level 0, current 1920x1200 px 1920 id 10, applied -, record -) -> apply",
                                   "Big UI 2: 1920x1200 -> 1440x900 id 12",
                               }));
    // A superseded request's callback is not run at all, not even with a failure, so a caller must
    // not count on an answer to every request.
    rig.queue.advance(10);
    EXPECT_EQ(rig.answers.size(), 1u);
}

// Each case makes a second request while at level 1. Asking for the level in place is a noop
// whatever the time, and Normal goes through at once. A move to the other enlarged level waits
// until 3 s after the last switch: level 2 is throttled at 2.99 s, answering the level still in
// force, and applied at 3.0 s.
TEST(BigUIEngine, DecidesByTheLevelItsStateAndTheTimeSinceTheLastSwitch) {
    struct Case {
        std::uint8_t requested;
        double after; // seconds from the switch to level 1 until the request is carried out
        Result answer;
        std::string decision;
        std::optional<std::int32_t> mode;
    };
    const Case cases[] = {
        {1, 0.5, {1, large, false}, "noop", 11},
        {1, 60, {1, large, false}, "noop", 11},
        {2, 0.5, {1, throttledNote, false}, "throttled", 11},
        // Undoing its own switch does not wait.
        {0, 0.5, {0, "Normal size", true}, "apply", 10},
        {0, 2.0, {0, "Normal size", true}, "apply", 10},
        {2, 2.99, {1, throttledNote, false}, "throttled", 11},
        {2, 3.0, {2, larger, true}, "apply", 12},
        {0, 3.0, {0, "Normal size", true}, "apply", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.requested) + " after " + std::to_string(c.after));
        BigUIRig rig;
        ASSERT_EQ(rig.ask(1), (Result{1, large, true}));
        // ask() lets the debounce pass before the request is carried out, so that part is taken
        // off here: for 2.99 s the clock moves 2.74 s, and the debounce of 0.25 s makes up the
        // rest.
        rig.queue.advance(c.after - BigUIEngine::debounce);
        rig.takeLines();
        EXPECT_EQ(rig.ask(c.requested), c.answer);
        EXPECT_EQ(rig.current(), c.mode);
        const auto lines = rig.takeLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "apply " + std::to_string(c.requested) +
                                " (level 1, current 1680x1050 px 1920 id 11, applied 11, record 10) -> " + c.decision);
    }
}

TEST(BigUIEngine, NormalAtNormalIsANoopAndRestoringAnswersNormalSize) {
    BigUIRig rig;
    EXPECT_EQ(rig.ask(0), (Result{0, "Normal size", false}));
    EXPECT_TRUE(rig.display->sets.empty());
    EXPECT_EQ(rig.takeLines()[1], "apply 0 (level 0, current 1920x1200 px 1920 id 10, applied -, record -) -> noop");

    rig.ask(1);
    rig.queue.advance(3);
    rig.takeLines();
    EXPECT_EQ(rig.ask(0), (Result{0, "Normal size", true}));
    EXPECT_EQ(rig.current(), 10);
    EXPECT_FALSE(rig.hasRecordFile());
    EXPECT_EQ(rig.takeLines(), (std::vector<std::string>{
                                   "request level 0 from Test iPad token 3",
                                   "apply 0 (level 1, current 1680x1050 px 1920 id 11, applied 11, record 10) -> apply",
                                   "restore to 1920x1200 id 10: true",
                               }));
    // The switch back counts as a change: another level waits its 3 s.
    rig.queue.advance(1);
    // Carried out 1.25 s after the restore, 1 s from the line above plus the debounce, which is
    // inside the 3 s.
    EXPECT_EQ(rig.ask(1), (Result{0, throttledNote, false}));
}

// The base for a level is the user's own mode from the record, not the mode on show, or enlarging
// would add up from level to level. The record must come through unchanged too: overwritten with
// mode 11, it would make Normal go back to 1680x1050.
TEST(BigUIEngine, BetweenLevelsItPlansFromTheRecordedModeAndKeepsTheRecord) {
    BigUIRig rig;
    rig.ask(1);
    rig.queue.advance(3);
    rig.takeLines();
    // Planned from 1680 points, level 2 would be 1280x800.
    EXPECT_EQ(rig.ask(2), (Result{2, larger, true}));
    EXPECT_EQ(rig.current(), 12);
    EXPECT_EQ(rig.record(), nativeRecord);
    EXPECT_EQ(rig.takeLines(), (std::vector<std::string>{
                                   "request level 2 from Test iPad token 2",
                                   "apply 2 (level 1, current 1680x1050 px 1920 id 11, applied 11, record 10) -> apply",
                                   "Big UI 2: 1680x1050 -> 1440x900 id 12",
                               }));
    rig.queue.advance(3);
    EXPECT_EQ(rig.ask(1), (Result{1, large, true}));
    EXPECT_EQ(rig.record(), nativeRecord);
}

// Above Normal the mode on show is Big UI's own, so it can't stand in as the base when the record
// fails: planning from it would enlarge twice, and recording it would lose the user's mode. The
// request is refused, and level and mode stay as they are.
TEST(BigUIEngine, AtALevelWithoutAUsableRecordItRefuses) {
    struct Case {
        std::string name;
        std::function<void(BigUIRig&)> spoil;
    };
    const Case cases[] = {
        {"deleted", [](BigUIRig& r) { BigUIRecord::remove(r.folder.path()); }},
        {"cut short", [](BigUIRig& r) { std::ofstream(r.folder.path() / "bigui-original.json") << R"({"displayID":1,"modeID":10)"; }},
        {"another display", [](BigUIRig& r) { BigUIRecord{2, 10, 1920, 1200, 1920}.write(r.folder.path()); }},
        {"a mode not offered", [](BigUIRig& r) { BigUIRecord{1, 99, 1920, 1200, 1920}.write(r.folder.path()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BigUIRig rig;
        rig.ask(1);
        c.spoil(rig);
        rig.queue.advance(3);
        rig.takeLines();
        EXPECT_EQ(rig.ask(2), (Result{1, "Can't find the original display mode; choose Normal first.", false}));
        EXPECT_EQ(rig.current(), 11);
        EXPECT_EQ(rig.bigUI->currentLevel(), 1);
        EXPECT_EQ(rig.takeLines().back(), "no usable record while at level 1; refusing");
    }
}

// After the refused restore the level is 0, while the display still shows mode 11 and the record
// still names mode 10. Level 1 is planned from the record, which gives mode 11 again; as that is
// already on show, the level is taken over with no call to set a mode.
TEST(BigUIEngine, BackAtNormalInThePlannedModeItTakesTheModeWithoutSwitching) {
    BigUIRig rig;
    rig.ask(1);
    rig.queue.advance(3);
    rig.display->refuseSets = true;
    // The switch back is refused: the level is 0 all the same and the record stays for a retry.
    EXPECT_EQ(rig.ask(0), (Result{0, "Normal size", false}));
    EXPECT_EQ(rig.takeLines().back(), "restore to 1920x1200 id 10: false");
    EXPECT_EQ(rig.bigUI->currentLevel(), 0);
    EXPECT_EQ(rig.record(), nativeRecord);
    const auto sets = rig.display->sets.size();
    rig.queue.advance(3);
    EXPECT_EQ(rig.ask(1), (Result{1, large, false}));
    EXPECT_EQ(rig.display->sets.size(), sets);
    EXPECT_EQ(rig.bigUI->currentLevel(), 1);
    EXPECT_EQ(rig.bigUI->appliedMode(), 11);
    // Taking a mode in place is no switch: the next level may follow at once.
    rig.display->refuseSets = false;
    // This is carried out 0.25 s after the last request. Had taking mode 11 in place restarted the
    // 3 s wait, the answer would be the throttled note.
    EXPECT_EQ(rig.ask(2), (Result{2, larger, true}));
}

TEST(BigUIEngine, AtNormalARecordLeftBehindIsRestoredOrReplaced) {
    // A stale record of another mode: Normal is not in state, so it switches back.
    {
        BigUIRig rig;
        // A new engine is at level 0 with no applied mode, while the display shows mode 11 and the
        // record names mode 10, as after a run that ended without a restore. The record, not the
        // level, makes Normal switch back here; without one the same request is a noop.
        rig.display->displays[1].current = 11;
        nativeRecord.write(rig.folder.path());
        EXPECT_EQ(rig.ask(0), (Result{0, "Normal size", true}));
        EXPECT_EQ(rig.current(), 10);
        EXPECT_FALSE(rig.hasRecordFile());
        EXPECT_EQ(rig.takeLines(), (std::vector<std::string>{
                                       "request level 0 from Test iPad token 1",
                                       "apply 0 (level 0, current 1680x1050 px 1920 id 11, applied -, record 10) -> apply",
                                       "restore to 1920x1200 id 10: true",
                                   }));
    }
    // A record of another display: at Normal the current mode is the base and its record replaces it.
    {
        BigUIRig rig;
        BigUIRecord{2, 12, 1440, 900, 1920}.write(rig.folder.path());
        EXPECT_EQ(rig.ask(1), (Result{1, large, true}));
        EXPECT_EQ(rig.current(), 11);
        EXPECT_EQ(rig.record(), nativeRecord);
        EXPECT_EQ(rig.takeLines()[1], "apply 1 (level 0, current 1920x1200 px 1920 id 10, applied -, record 12) -> apply");
    }
    // ... unless the switch is refused: then the other display's record is back as it was.
    {
        BigUIRig rig;
        const BigUIRecord other{2, 12, 1440, 900, 1920};
        other.write(rig.folder.path());
        // The new record is written before the switch is tried, so after a refusal the overwritten
        // one has to be put back, or display 2 could no longer be restored.
        rig.display->refuseSets = true;
        EXPECT_FALSE(rig.ask(1).changed);
        EXPECT_EQ(rig.record(), other);
    }
}

// The cases follow a request through its steps: reading the mode, planning a larger one, setting
// it, and reading back where the display landed. The step that fails decides the note and how far
// the log gets. The two landing cases still count as changed, since the set itself was accepted.
TEST(BigUIEngine, EveryFailureIsANoteAndKeepsTheLevel) {
    struct Case {
        std::string name;
        std::function<void(FakeDisplayModes&)> setUp;
        Result answer;
        std::vector<std::string> tail; // the last log lines
        std::optional<std::int32_t> applied;
        // The record afterwards: none where nothing was switched, so that a later Normal brings
        // nothing back and a later level plans from the mode shown then.
        std::optional<BigUIRecord> record;
    };
    const Case cases[] = {
        {"no main display", [](FakeDisplayModes& d) { d.main.reset(); }, {0, "Can't read the display mode.", false},
         {"request level 1 from Test iPad token 1"}, std::nullopt, std::nullopt},
        {"display asleep", [](FakeDisplayModes& d) { d.displays[1].current.reset(); },
         {0, "Can't read the display mode.", false}, {"request level 1 from Test iPad token 1"}, std::nullopt,
         std::nullopt},
        {"nothing smaller", [](FakeDisplayModes& d) { d.displays[1].modes.resize(1); },
         {0, "No larger HiDPI mode for this display.", false},
         {"apply 1 (level 0, current 1920x1200 px 1920 id 10, applied -, record -) -> apply"}, std::nullopt,
         std::nullopt},
        {"refused", [](FakeDisplayModes& d) { d.refuseSets = true; },
         {0, "macOS refused the display mode (is the display asleep or mirrored?).", false},
         {"set refused for id 11"}, std::nullopt, std::nullopt},
        {"landed elsewhere", [](FakeDisplayModes& d) { d.landsOn = std::optional<std::int32_t>(12); },
         {1, large, true},
         {"set reported success but display is id 12, wanted 11", "Big UI 1: 1920x1200 -> 1680x1050 id 11"}, 12,
         nativeRecord},
        {"landed nowhere", [](FakeDisplayModes& d) { d.landsOn = std::optional<std::int32_t>(); }, {1, large, true},
         {"set reported success but display is id -1, wanted 11", "Big UI 1: 1920x1200 -> 1680x1050 id 11"}, 11,
         nativeRecord},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BigUIRig rig;
        c.setUp(*rig.display);
        EXPECT_EQ(rig.ask(1), c.answer);
        const auto lines = rig.takeLines();
        ASSERT_GE(lines.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - std::ptrdiff_t(c.tail.size()), lines.end()), c.tail);
        // The applied mode is the one the display reports after the switch: 12 in "landed
        // elsewhere", though 11 was wanted and the note still describes 11. With no mode to read,
        // logged as id -1, the wanted id 11 is taken instead.
        EXPECT_EQ(rig.bigUI->appliedMode(), c.applied);
        EXPECT_EQ(rig.record(), c.record);
    }
}

// restoreNow() returns true just when it switched the display, so "already there" gives false. The
// record goes once the display shows its mode, and also when the display doesn't offer that mode.
// It stays where a later try may work, with the display asleep, gone or refusing, and an
// unreadable file is left in place as well.
TEST(BigUIEngine, RestoreFollowsTheRecordByItsRules) {
    struct Case {
        std::string name;
        std::function<void(BigUIRig&)> setUp;
        bool switched;
        bool recordKept;
        std::optional<std::int32_t> mode; // of display 1 afterwards
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no record", [](BigUIRig&) {}, false, false, 11, {}},
        {"corrupt record", [](BigUIRig& r) { std::ofstream(r.folder.path() / "bigui-original.json") << "{\"displayID\":1,"; },
         false, true, 11, {}},
        {"display asleep", [](BigUIRig& r) { nativeRecord.write(r.folder.path()); r.display->displays[1].current.reset(); },
         false, true, std::nullopt, {}},
        {"display gone", [](BigUIRig& r) { BigUIRecord{7, 10, 1920, 1200, 1920}.write(r.folder.path()); }, false, true,
         11, {}},
        {"already there", [](BigUIRig& r) { BigUIRecord{1, 11, 1680, 1050, 1920}.write(r.folder.path()); }, false,
         false, 11, {}},
        {"mode not offered", [](BigUIRig& r) { BigUIRecord{1, 99, 1920, 1200, 1920}.write(r.folder.path()); }, false,
         false, 11, {"restore: recorded mode 99 not offered; dropping the record"}},
        {"refused", [](BigUIRig& r) { nativeRecord.write(r.folder.path()); r.display->refuseSets = true; }, false, true,
         11, {"restore to 1920x1200 id 10: false"}},
        {"switched back", [](BigUIRig& r) { nativeRecord.write(r.folder.path()); }, true, false, 10,
         {"restore to 1920x1200 id 10: true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BigUIRig rig;
        rig.ask(1);
        // Level 1 is reached first so that there is a level to turn off; its own record is removed
        // so that what setUp leaves decides the case.
        BigUIRecord::remove(rig.folder.path());
        c.setUp(rig);
        rig.takeLines();
        const auto pending = rig.pending();
        EXPECT_EQ(rig.bigUI->restoreNow(), c.switched);
        EXPECT_EQ(rig.pending(), pending + 1);
        EXPECT_EQ(rig.hasRecordFile(), c.recordKept);
        EXPECT_EQ(rig.current(), c.mode);
        EXPECT_EQ(rig.takeLines(), c.lines);
        // Whatever happened, Big UI is off.
        EXPECT_EQ(rig.bigUI->currentLevel(), 0);
        EXPECT_EQ(rig.bigUI->appliedMode(), std::nullopt);
    }
}

// The record names the display to restore, which needn't be the main one. Display 1 has been in
// mode 10 all along, so its mode proves little; the single entry {10, 2} shows that it was left
// alone.
TEST(BigUIEngine, RestoreTurnsToTheRecordedDisplay) {
    BigUIRig rig;
    rig.display->displays[2] = sixteenByTen();
    rig.display->displays[2].current = 13;
    BigUIRecord{2, 10, 1920, 1200, 1920}.write(rig.folder.path());
    EXPECT_TRUE(rig.bigUI->restoreNow());
    EXPECT_EQ(rig.current(2), 10);
    EXPECT_EQ(rig.current(1), 10);
    EXPECT_EQ(rig.display->sets, (std::vector<std::pair<std::int32_t, std::uint32_t>>{{10, 2}}));
}

// A cancelled restore still falls due at 20 s and logs its cancellation then, which makes that
// line the last one even where the cancelling call logs something itself. Where that call restores
// on its own, the mode is 10 either way, so the line is what shows that the scheduled restore
// stood down.
TEST(BigUIEngine, AScheduledRestoreRunsAfterItsDelayUnlessSomethingCancelsIt) {
    struct Case {
        std::string name;
        std::function<void(BigUIRig&)> cancel; // at 5 s into the delay
        std::optional<std::int32_t> modeAtEnd;
        std::string lastLine;
    };
    // A request for the level already in place cancels too, though it switches nothing. The
    // restore scheduled for 60 s would come at 65 s, so mode 11 is still on show at the end.
    const Case cases[] = {
        {"nothing", [](BigUIRig&) {}, 10, "restore to 1920x1200 id 10: true"},
        {"a new connection", [](BigUIRig& r) { r.newConnection(); }, 11, "scheduled restore cancelled"},
        {"a request", [](BigUIRig& r) { r.ask(1); }, 11, "scheduled restore cancelled"},
        {"an immediate restore", [](BigUIRig& r) { r.bigUI->restoreNow(); }, 10, "scheduled restore cancelled"},
        {"a restore on the queue", [](BigUIRig& r) { r.bigUI->restoreSoon(); }, 10, "scheduled restore cancelled"},
        {"another restore scheduled", [](BigUIRig& r) { r.bigUI->scheduleRestore(60); }, 11,
         "scheduled restore cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BigUIRig rig;
        rig.ask(1);
        rig.takeLines();
        rig.bigUI->scheduleRestore(20);
        EXPECT_EQ(rig.takeLines(), std::vector<std::string>{"restore in 20 s unless the iPad reconnects"});
        rig.queue.advance(5);
        c.cancel(rig);
        // 5 s and 14.99 s make 19.99 s, just before the restore is due. The mode is checked for
        // the uncancelled case alone, since two of the cancelling calls have restored mode 10 by
        // then.
        rig.queue.advance(14.99);
        if (c.name == "nothing") {
            EXPECT_EQ(rig.current(), 11);
        }
        rig.queue.advance(0.01);
        EXPECT_EQ(rig.current(), c.modeAtEnd);
        ASSERT_FALSE(rig.lines.empty());
        EXPECT_EQ(rig.lines.back(), c.lastLine);
    }
}

TEST(BigUIEngine, AScheduledRestoreDoesNotKeepBigUIAlive) {
    BigUIRig rig;
    rig.ask(1);
    rig.bigUI->scheduleRestore(20);
    // The scheduled work must hold the engine weakly: with the last strong reference gone the
    // engine goes at once, though the work is still queued. When the delay runs out there is no
    // engine to restore with, and mode 11 stays.
    std::weak_ptr<BigUIEngine> weak = rig.bigUI;
    rig.bigUI.reset();
    EXPECT_TRUE(weak.expired());
    rig.queue.advance(20);
    EXPECT_EQ(rig.current(), 11);
}

TEST(BigUIEngine, ARestoreOnTheQueueTakesItsCounterStepAtOnce) {
    BigUIRig rig;
    rig.ask(1);
    const auto pending = rig.pending();
    // The counter moves within the call, while the switch itself waits for the queue; advance(0)
    // runs what is already due without moving the clock.
    rig.bigUI->restoreSoon();
    EXPECT_EQ(rig.pending(), pending + 1);
    EXPECT_EQ(rig.current(), 11);
    rig.queue.advance(0);
    EXPECT_EQ(rig.current(), 10);
    EXPECT_FALSE(rig.hasRecordFile());
}

TEST(BigUIEngine, AnotherProgramsSwitchTurnsBigUIOffWithoutSwitchingBack) {
    BigUIRig rig;
    int externalChanges = 0;
    rig.bigUI->setOnExternalChange([&] { ++externalChanges; });
    {
        std::lock_guard hold(rig.bigUI->lock);
        rig.bigUI->watching = true;
        rig.bigUI->registerDisplayReconfiguration();
    }
    // Our own switch is noticed too, and found to be ours.
    rig.ask(1);
    rig.queue.advance(BigUIEngine::externalCheckDelay);
    EXPECT_EQ(rig.bigUI->currentLevel(), 1);
    EXPECT_EQ(externalChanges, 0);

    rig.queue.advance(1);
    rig.takeLines();
    const auto pending = rig.pending();
    const auto sets = rig.display->sets.size();
    // The display goes to mode 13 while the applied mode is still 11, and that difference is what
    // the check finds. It runs 0.3 s after the notice, hence nothing at 0.29 s.
    rig.display->switchElsewhere(1, 13);
    rig.queue.advance(0.29);
    EXPECT_EQ(rig.bigUI->currentLevel(), 1);
    EXPECT_EQ(externalChanges, 0);
    rig.queue.advance(0.01);
    EXPECT_EQ(externalChanges, 1);
    EXPECT_EQ(rig.bigUI->currentLevel(), 0);
    EXPECT_EQ(rig.bigUI->appliedMode(), std::nullopt);
    EXPECT_EQ(rig.pending(), pending + 1);
    // The record has to go with the level. Left in place, it would make the next Normal switch
    // back to mode 10 and override the mode chosen elsewhere.
    EXPECT_FALSE(rig.hasRecordFile());
    EXPECT_EQ(rig.display->sets.size(), sets);
    EXPECT_EQ(rig.current(), 13);
    EXPECT_EQ(rig.takeLines(),
              std::vector<std::string>{"external change: display is 1280x800 id 13, we set id 11 at level 1; Big UI "
                                       "off, no reapply, no restore"});

    // The change counts as one: another level waits its 3 s; Normal is where Big UI is already.
    rig.queue.advance(1);
    EXPECT_EQ(rig.ask(1), (Result{0, throttledNote, false}));
    EXPECT_EQ(rig.ask(0), (Result{0, "Normal size", false}));
    EXPECT_EQ(rig.current(), 13);
    rig.queue.advance(3);
    EXPECT_EQ(externalChanges, 1);
}

TEST(BigUIEngine, EveryNoticeButABeginningSchedulesItsOwnCheck) {
    BigUIRig rig;
    // Bit 1 marks a notice as a beginning, whatever other bits come with it: 1 and 1|4 schedule
    // nothing. 4 and 0 schedule a check apiece, and the two are not merged.
    rig.bigUI->displayReconfigured(1);
    rig.bigUI->displayReconfigured(1 | 4);
    EXPECT_EQ(rig.queue.pending(), 0u);
    rig.bigUI->displayReconfigured(4);
    rig.bigUI->displayReconfigured(0);
    EXPECT_EQ(rig.queue.pending(), 2u);

    // Two checks after one change: the first turns Big UI off, the second finds nothing to do.
    rig.ask(1);
    int externalChanges = 0;
    rig.bigUI->setOnExternalChange([&] { ++externalChanges; });
    // Assigned directly, the mode changes without a notice, so the test sends the notices itself.
    // However many checks are due, the callback runs for the first that finds mode 12 against the
    // applied 11; after it the level is 0.
    rig.display->displays[1].current = 12;
    rig.bigUI->displayReconfigured(0);
    rig.queue.advance(0.1);
    rig.bigUI->displayReconfigured(0);
    rig.queue.advance(1);
    EXPECT_EQ(externalChanges, 1);
    // With no display mode to read there is nothing to check.
    rig.display->displays[1].current.reset();
    rig.bigUI->displayReconfigured(0);
    rig.queue.advance(1);
    EXPECT_EQ(externalChanges, 1);
}

TEST(BigUIEngine, TheLogNamesTheSourceAndCountsTokens) {
    BigUIRig rig;
    rig.request(2, "Anna's iPad");
    rig.request(0, "device");
    EXPECT_EQ(rig.takeLines(), (std::vector<std::string>{"request level 2 from Anna's iPad token 1",
                                                         "request level 0 from device token 2"}));
    // The delay is cut to whole seconds in the log: 20.9 is shown as 20, not rounded to 21.
    rig.bigUI->scheduleRestore(20.9);
    EXPECT_EQ(rig.takeLines(), std::vector<std::string>{"restore in 20 s unless the iPad reconnects"});
}
