/*
 * Runs the Big UI self-test on an in-memory display and checks its status, its log lines, its
 * pauses and whether a record file stays behind. SelfTestRun owns the display and the folder and
 * passes in callbacks that collect lines and waits, so no run really sleeps. A test first changes
 * the display or the folder, then calls run(), then compares what was collected.
 */
#include "helper/control/BigUISelfTest.hpp"
#include "helper/control/tests/BigUIRig.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// The display's onSet callback holds a pointer to this object, so an instance has to stay where it
// was built. A copy would go on reporting into the old one.
struct SelfTestRun {
    FakeDisplayModes display;
    TempFolder folder;
    std::vector<std::string> lines;
    std::vector<double> waits;
    // What the folder held when the display was first told to switch. It stays empty if no switch
    // was asked for or no record was there yet.
    std::optional<BigUIRecord> recordAtFirstSet;

    SelfTestRun() {
        display.main = 1;
        display.displays[1] = sixteenByTen();
        display.onSet = [this](const BigUIMode&) {
            // The record must be on disk before the mode changes, or a crash in between would lose
            // the way back. The size check keeps the later switch back from overwriting what was
            // seen.
            if (display.sets.size() == 1) recordAtFirstSet = BigUIRecord::read(folder.path());
        };
    }
    int run() {
        BigUISelfTest test{display, [this] { return folder.path(); },
                           [this](std::string_view line) { lines.emplace_back(line); },
                           [this](double seconds) { waits.push_back(seconds); }};
        return test.run();
    }
};

} // namespace

TEST(BigUISelfTest, SwitchesToLevelOneAndBackKeepingTheRecordMeanwhile) {
    SelfTestRun t;
    EXPECT_EQ(t.run(), 0);
    EXPECT_EQ(t.lines, (std::vector<std::string>{
                           "before 1920x1200 px 1920x1200 id 10",
                           "level 1 -> 1680x1050 px 1920x1200",
                           "level 2 -> 1440x900 px 1920x1200",
                           "applied true: now 1680x1050 bounds (1680.0, 1050.0)",
                           "restored true: now 1920x1200 id 10",
                       }));
    EXPECT_EQ(t.waits, (std::vector<double>{1.5, 1.0}));
    EXPECT_EQ(t.recordAtFirstSet, nativeRecord);
    EXPECT_FALSE(BigUIRecord::read(t.folder.path()));
}

TEST(BigUISelfTest, StatusSaysWhatHappened) {
    // The status is 1 when there is no current mode to start from, 0 when the original mode is in
    // place at the end, and 2 when the display ends up in another mode or in none.
    struct Case {
        std::string name;
        std::function<void(SelfTestRun&)> setUp;
        int status;
        std::vector<std::string> lines;
        bool recordLeft;
    };
    // A refused switch still gives 0, because the display never left mode 10. In the case that
    // lands on 12, both switches report true, yet the mode read afterwards is 12 and not 10, so
    // the status goes by what the display says and not by the result of the calls.
    const Case cases[] = {
        {"no display", [](SelfTestRun& t) { t.display.main.reset(); }, 1, {"no mode"}, false},
        {"no mode", [](SelfTestRun& t) { t.display.displays[1].current.reset(); }, 1, {"no mode"}, false},
        {"nothing to try",
         [](SelfTestRun& t) { t.display.displays[1].modes.resize(1); },
         0,
         {"before 1920x1200 px 1920x1200 id 10", "level 1 -> none", "level 2 -> none"},
         false},
        {"refused",
         [](SelfTestRun& t) { t.display.refuseSets = true; },
         0,
         {"before 1920x1200 px 1920x1200 id 10", "level 1 -> 1680x1050 px 1920x1200",
          "level 2 -> 1440x900 px 1920x1200", "applied false: now 1920x1200 bounds (1920.0, 1200.0)",
          "restored false: now 1920x1200 id 10"},
         false},
        {"not back",
         [](SelfTestRun& t) { t.display.landsOn = std::optional<std::int32_t>(12); },
         2,
         {"before 1920x1200 px 1920x1200 id 10", "level 1 -> 1680x1050 px 1920x1200",
          "level 2 -> 1440x900 px 1920x1200", "applied true: now 1440x900 bounds (1440.0, 900.0)",
          "restored true: now 1440x900 id 12"},
         true},
        {"gone",
         [](SelfTestRun& t) { t.display.landsOn = std::optional<std::int32_t>(); },
         2,
         {"before 1920x1200 px 1920x1200 id 10", "level 1 -> 1680x1050 px 1920x1200",
          "level 2 -> 1440x900 px 1920x1200", "applied true: now 0x0 bounds (0.0, 0.0)",
          "restored true: now 0x0 id 0"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run for each case, so that neither a changed display nor a record left by the case
        // before carries over.
        SelfTestRun t;
        c.setUp(t);
        EXPECT_EQ(t.run(), c.status);
        EXPECT_EQ(t.lines, c.lines);
        // A test that did not get the original back leaves the record for the next start.
        EXPECT_EQ(BigUIRecord::read(t.folder.path()).has_value(), c.recordLeft);
    }
}

TEST(BigUISelfTest, LeavesARecordThatIsThereAlone) {
    SelfTestRun t;
    // Mode 13 differs from the display's current mode 10, so a record overwritten by the run would
    // read back as a different one, and a removed one as none.
    const BigUIRecord earlier{1, 13, 1280, 800, 1920};
    earlier.write(t.folder.path());
    EXPECT_EQ(t.run(), 0);
    EXPECT_EQ(BigUIRecord::read(t.folder.path()), earlier);
}
