/*
 * Checks how four permission flags become a state, a list of issues to show, and decisions on when
 * to relaunch, ask, alert and retry. The flags pack into the low four bits of a byte, and issues()
 * turns them and a Mac's name into an ordered list that is compared field by field with text
 * written out here. The decision functions are run through tables of inputs and expected results.
 * The tests share just constant text and the issue builders, so they can run in any order.
 */
#include "core/model/PermissionPolicy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace veltrik;
using namespace veltrik::PermissionPolicy;
using S = HelperPermissionState;

namespace {

const std::string staleText =
    "Already on? Select Quorvantel Helper in the list, remove it with the \xE2\x88\x92 button, add it again "
    "with + from the Applications folder, then relaunch the helper.";

// Builds the whole expected value, so a table row compares all fields at once. The steps are an
// ordered list: open the pane, turn on the switch, relaunch. The switch has no effect before the
// relaunch, so the last two can't trade places.
Issue screenIssue(const std::string& mac) {
    return {Kind::screenRecording,
            "Screen Recording is off on " + mac,
            "Quorvantel can't see the Mac's screen, so you get a test pattern.",
            {"On the Mac, open System Settings > Privacy & Security > Screen Recording.", "Turn on Quorvantel Helper.",
             "Relaunch the helper. macOS only applies this one after a restart."},
            staleText,
            HelperPermissionAction::openScreenRecording,
            true};
}

// Opens the same settings pane as screenIssue; the two differ in kind, wording and steps, not in
// where they send the user.
Issue captureIssue(const std::string& mac) {
    return {Kind::captureFailed,
            "The screen on " + mac + " couldn't be captured",
            "macOS lists Screen Recording as on but stopped the capture. A relaunch of the helper usually fixes it.",
            {"Tap Relaunch helper. Quorvantel reconnects in a few seconds."},
            staleText,
            HelperPermissionAction::openScreenRecording,
            true};
}

// Takes no name because neither the title nor the text mentions the Mac. The two empty optionals
// stand for hint and action and have to be written out, since the final true comes after them in
// the field order.
Issue relaunchIssue() {
    return {Kind::captureFailed,
            "Relaunch Quorvantel Helper",
            "Screen Recording was turned on after the helper started. It takes effect after a relaunch.",
            {"Tap Relaunch helper. Quorvantel reconnects in a few seconds."},
            std::nullopt,
            std::nullopt,
            true};
}

// Ends in false where the other three builders end in true, in line with the step that says the
// switch works right away.
Issue accessibilityIssue(const std::string& mac) {
    return {Kind::accessibility,
            "Accessibility is off on " + mac,
            "Taps, clicks and typing won't reach the Mac.",
            {"On the Mac, open System Settings > Privacy & Security > Accessibility.",
             "Turn on Quorvantel Helper. This one works right away."},
            staleText,
            HelperPermissionAction::openAccessibility,
            false};
}

} // namespace

TEST(PermissionState, Flags) {
    // 1 for screen recording plus 2 for accessibility. With 4 and 8 checked alone below, the
    // weight of the two problem flags is pinned too.
    EXPECT_EQ(S::allGranted().flags(), 3);
    EXPECT_EQ((S{true, true, true, true}).flags(), 15);
    // Relies on S{} having all four flags false, as several rows further down do.
    EXPECT_EQ(S::fromFlags(240), S{});
    EXPECT_EQ(S::allGranted(), (S{true, true, false, false}));
    EXPECT_EQ((S{false, false, true, false}).flags(), 4);
    EXPECT_EQ((S{false, false, false, true}).flags(), 8);
    EXPECT_EQ(S::fromFlags(0xF5), (S{true, false, true, false}));
    // Runs through all 256 bytes, so every upper half meets every lower half. Decoding drops the
    // bits it doesn't know and encoding can't bring them back: 0xF5 returns as 5.
    for (int f = 0; f < 256; ++f) EXPECT_EQ(S::fromFlags(std::uint8_t(f)).flags(), f & 15);
    struct Case { S s; bool canCapture, ready; };
    // In the second row a pending relaunch leaves the state ready. The last row lacks screen
    // recording and has a failed capture; granted accessibility makes up for neither.
    const Case cases[] = {
        {S::allGranted(), true, true},
        {{true, true, false, true}, true, true},
        {{true, true, true, false}, false, false},
        {{true, false, false, false}, true, false},
        {{false, true, false, false}, false, false},
        {{false, true, true, true}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.s.canCapture(), c.canCapture) << int(c.s.flags());
        EXPECT_EQ(c.s.isReady(), c.ready) << int(c.s.flags());
    }
    // Over the three strings each flag has its own pattern of true and false, so two values
    // printed under each other's names would be caught.
    EXPECT_EQ((S{true, false, true, false}).logDescription(),
              "screenRecording true accessibility false captureFailed true needsRelaunch false");
    EXPECT_EQ(S::allGranted().logDescription(), "screenRecording true accessibility true captureFailed false needsRelaunch false");
    EXPECT_EQ((S{false, true, false, true}).logDescription(),
              "screenRecording false accessibility true captureFailed false needsRelaunch true");
}

TEST(PermissionState, ActionsAndKinds) {
    // An unknown number gives an empty optional, so a caller has to deal with it before it can
    // hold an action.
    EXPECT_EQ(helperPermissionAction(0), std::nullopt);
    EXPECT_EQ(helperPermissionAction(4), std::nullopt);
    EXPECT_EQ(helperPermissionAction(255), std::nullopt);
    EXPECT_EQ(helperPermissionAction(3), HelperPermissionAction::relaunch);
    // Compares characters. EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(caseName(HelperPermissionAction::openAccessibility), "openAccessibility");
    EXPECT_EQ(kindFromRawValue("captureFailed"), Kind::captureFailed);
    // One capital letter is enough to be refused, as no case folding takes place.
    EXPECT_EQ(kindFromRawValue("CaptureFailed"), std::nullopt);
    EXPECT_EQ(rawValue(Kind::screenRecording), "screenRecording");
    EXPECT_EQ(rawValue(Kind::accessibility), "accessibility");
    EXPECT_EQ(rawValue(Kind::captureFailed), "captureFailed");
    for (const char* bad : {"ScreenRecording", "needsRelaunch", "", "accessibility "}) EXPECT_EQ(kindFromRawValue(bad), std::nullopt) << bad;
    EXPECT_EQ(helperPermissionAction(5), std::nullopt);
    EXPECT_EQ(std::uint8_t(HelperPermissionAction::openScreenRecording), 1);
    EXPECT_EQ(std::uint8_t(HelperPermissionAction::openAccessibility), 2);
    EXPECT_EQ(std::uint8_t(HelperPermissionAction::relaunch), 3);
    // The order counts as well as the content: the list follows the raw values 1, 2, 3.
    EXPECT_EQ(std::vector<HelperPermissionAction>(std::begin(allHelperPermissionActions), std::end(allHelperPermissionActions)),
              (std::vector<HelperPermissionAction>{HelperPermissionAction::openScreenRecording,
                                                   HelperPermissionAction::openAccessibility, HelperPermissionAction::relaunch}));
}

TEST(PermissionPolicy, Issues) {
    const std::string stale =
        "Already on? Select Quorvantel Helper in the list, remove it with the \xE2\x88\x92 button, add it again "
        "with + from the Applications folder, then relaunch the helper.";
    // Pins the constant itself. The issues below carry the same text in their hint field, so a new
    // wording has to reach both.
    EXPECT_EQ(staleHint, stale);

    // With nothing to fix the list is empty; there is no issue that says all is well.
    EXPECT_TRUE(issues(S::allGranted(), "Mac").empty());

    auto both = issues(S{}, "Studio");
    // ASSERT and not EXPECT, because it leaves the test on failure. With fewer than two issues the
    // indexing below would read past the end.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], (Issue{Kind::screenRecording, "Screen Recording is off on Studio",
                              "Quorvantel can't see the Mac's screen, so you get a test pattern.",
                              {"On the Mac, open System Settings > Privacy & Security > Screen Recording.",
                               "Turn on Quorvantel Helper.",
                               "Relaunch the helper. macOS only applies this one after a restart."},
                              stale, HelperPermissionAction::openScreenRecording, true}));
    EXPECT_EQ(both[1], (Issue{Kind::accessibility, "Accessibility is off on Studio",
                              "Taps, clicks and typing won't reach the Mac.",
                              {"On the Mac, open System Settings > Privacy & Security > Accessibility.",
                               "Turn on Quorvantel Helper. This one works right away."},
                              stale, HelperPermissionAction::openAccessibility, false}));

    // Capture failed and relaunch pending both hold here, yet one issue covers them, since its
    // step is already a relaunch.
    auto failed = issues(S{true, true, true, true}, "Air");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], (Issue{Kind::captureFailed, "The screen on Air couldn't be captured",
                                "macOS lists Screen Recording as on but stopped the capture. A relaunch of the "
                                "helper usually fixes it.",
                                {"Tap Relaunch helper. Quorvantel reconnects in a few seconds."}, stale,
                                HelperPermissionAction::openScreenRecording, true}));

    // While the permission is off, turning it on comes first, so the failed capture isn't listed
    // beside it.
    auto offButFailed = issues(S{false, true, true, false}, "Air");
    ASSERT_EQ(offButFailed.size(), 1u);
    EXPECT_EQ(offButFailed[0].kind, Kind::screenRecording);

    // The result has kind captureFailed although the capture flag is false. The pending relaunch
    // borrows that kind, so the title is what sets it apart from a real failure.
    auto relaunch = issues(S{true, true, false, true}, "Air");
    ASSERT_EQ(relaunch.size(), 1u);
    EXPECT_EQ(relaunch[0], (Issue{Kind::captureFailed, "Relaunch Quorvantel Helper",
                                  "Screen Recording was turned on after the helper started. It takes effect after "
                                  "a relaunch.",
                                  {"Tap Relaunch helper. Quorvantel reconnects in a few seconds."}, std::nullopt,
                                  std::nullopt, true}));

    // The other states, each with all its issues in order.
    const std::string mac = "Studio \u2014 Ana's Mac";
    struct Case {
        const char* name;
        S s;
        std::vector<Issue> issues;
    };
    // The last two rows, flags 5 and 9, show that accessibility is added after whichever screen
    // issue applies and is hidden by neither.
    const Case cases[] = {
        {"screen off hides relaunch", {false, true, false, true}, {screenIssue(mac)}},
        {"accessibility only", {true, false, false, false}, {accessibilityIssue(mac)}},
        {"capture failed and accessibility off", {true, false, true, false}, {captureIssue(mac), accessibilityIssue(mac)}},
        {"relaunch and accessibility off", {true, false, false, true}, {relaunchIssue(), accessibilityIssue(mac)}},
    };
    // Comparing whole vectors checks the number of issues and their order along with the text.
    for (const auto& c : cases) EXPECT_EQ(issues(c.s, mac), c.issues) << c.name;
    EXPECT_EQ(issues(S{false, true, false, false}, "").at(0).title, "Screen Recording is off on ");
}

TEST(PermissionPolicy, RelaunchAskAndAttentionRules) {
    // openedPane's counterpart here, opened, matters when the permission isn't granted: {false,
    // false, true, false} needs no relaunch and {false, false, true, true} does. Once it is
    // granted, opened is irrelevant and the answer depends on atLaunch and failed.
    struct Relaunch { bool granted, atLaunch, failed, opened, expected; };
    const Relaunch relaunchCases[] = {
        {true, true, false, true, false}, {true, true, true, false, true}, {true, false, false, false, true},
        {false, false, true, false, false}, {false, true, false, true, true}, {false, false, false, false, false},
        {true, true, false, false, false},  {true, false, true, true, true},  {false, false, true, true, true},
        {false, true, true, false, false},
    };
    // The streamed bools print as digits, so a failure in the third row reads 1000.
    for (const auto& c : relaunchCases)
        EXPECT_EQ(relaunchNeeded(c.granted, c.atLaunch, c.failed, c.opened), c.expected)
            << c.granted << c.atLaunch << c.failed << c.opened;

    // No stored value means nothing was asked yet, so the answer is yes. After that any difference
    // counts, whether the stored value looks older, longer or blank.
    EXPECT_TRUE(shouldAsk(std::nullopt, "42"));
    EXPECT_FALSE(shouldAsk(std::string("42"), "42"));
    EXPECT_TRUE(shouldAsk(std::string("41"), "42"));
    EXPECT_TRUE(shouldAsk(std::string("42 "), "42"));
    EXPECT_TRUE(shouldAsk(std::string(""), "42"));

    struct Attention { std::optional<S> previous; S current; bool expected; };
    const S noAx{true, false, false, false};
    // Read each row as a step from previous to current. Flags 3 to 1 loses accessibility and
    // alerts; 1 to 3 is a recovery and doesn't. 7 to 7 is the same failure seen again, so one
    // problem doesn't alert on every update.
    const Attention cases[] = {
        {std::nullopt, S::allGranted(), false},
        {std::nullopt, {true, true, false, true}, false},
        {std::nullopt, noAx, true},
        {S::allGranted(), noAx, true},
        {noAx, S::allGranted(), false},
        {S::allGranted(), {false, true, false, false}, true},
        {S::allGranted(), {true, true, true, false}, true},
        {S{true, true, true, false}, {true, true, true, false}, false},
        {S::allGranted(), {true, true, false, true}, false},
        {std::nullopt, {true, true, true, false}, true},
        {S{true, true, true, false}, S::allGranted(), false},
        {S{}, S{}, false},
    };
    // An absent previous state prints as -1, which can't be mistaken for real flags, since those
    // run from 0 to 15.
    for (const auto& c : cases)
        EXPECT_EQ(needsAttention(c.previous, c.current), c.expected)
            << (c.previous ? int(c.previous->flags()) : -1) << " -> " << int(c.current.flags());
}

TEST(PermissionPolicy, CaptureRetryDelayNeverOverflows) {
    struct Case { std::int64_t n; double expected; };
    // Beyond the cap at 4 retries, 62, 63 and 64 sit where shifting a 64-bit number would overflow
    // or be undefined. The count therefore has to be limited before it is used as an exponent or
    // shift, not after.
    const Case cases[] = {
        {std::numeric_limits<std::int64_t>::min(), 5}, {-3, 5}, {0, 5}, {1, 10}, {2, 20}, {3, 40}, {4, 60},
        {5, 60}, {62, 60}, {63, 60}, {64, 60}, {100, 60}, {std::numeric_limits<std::int64_t>::max(), 60},
    };
    // Exact comparison of doubles is fine here, because 5, 10, 20, 40 and 60 have exact binary
    // forms.
    for (const auto& c : cases) EXPECT_EQ(captureRetryDelay(c.n), c.expected) << c.n;
}
