// Second-reader checks of the permission state, actions and policy texts, written out in full.

#include "core/model/HelperPermissionState.hpp"
#include "core/model/PermissionPolicy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

using namespace veltrik;
using PermissionPolicy::Issue;
using PermissionPolicy::Kind;

namespace {

// The arguments follow the order of the bits in flags(): screen recording 1, accessibility 2,
// capture failed 4, needs relaunch 8. So state(true, false, true, false) has flags 5. Two swapped
// arguments still compile, as all four are bool.
HelperPermissionState state(bool sr, bool ax, bool cf, bool nr) { return {sr, ax, cf, nr}; }

const char* const staleHintText =
    "Already on? Select Quorvantel Helper in the list, remove it with the \u2212 button, add it again with + from the "
    "Applications folder, then relaunch the helper.";

// Expected while screen recording is off. The name is appended as given, with no quoting or
// trimming. The last field is true because this permission takes effect after a relaunch, as the
// third step tells the user.
Issue screenIssue(const std::string& mac) {
    return {Kind::screenRecording,
            "Screen Recording is off on " + mac,
            "Quorvantel can't see the Mac's screen, so you get a test pattern.",
            {"On the Mac, open System Settings > Privacy & Security > Screen Recording.", "Turn on Quorvantel Helper.",
             "Relaunch the helper. macOS only applies this one after a restart."},
            staleHintText,
            HelperPermissionAction::openScreenRecording,
            true};
}

// Expected when the permission reads as granted but the capture fails. It keeps the stale hint and
// the action that opens the Screen Recording pane, for the case where the relaunch in its single
// step doesn't help.
Issue captureIssue(const std::string& mac) {
    return {Kind::captureFailed,
            "The screen on " + mac + " couldn't be captured",
            "macOS lists Screen Recording as on but stopped the capture. A relaunch of the helper usually fixes it.",
            {"Tap Relaunch helper. Quorvantel reconnects in a few seconds."},
            staleHintText,
            HelperPermissionAction::openScreenRecording,
            true};
}

// Shares Kind::captureFailed with captureIssue, so code that looks at the kind alone can't tell
// the two apart. Hint and action are absent because the permission is already on and just the
// relaunch is left.
Issue relaunchIssue() {
    return {Kind::captureFailed,
            "Relaunch Quorvantel Helper",
            "Screen Recording was turned on after the helper started. It takes effect after a relaunch.",
            {"Tap Relaunch helper. Quorvantel reconnects in a few seconds."},
            std::nullopt,
            std::nullopt,
            true};
}

// The one builder here that ends in false: the switch works right away, so no relaunch goes with
// it.
Issue accessibilityIssue(const std::string& mac) {
    return {Kind::accessibility,
            "Accessibility is off on " + mac,
            "Taps, clicks and typing won't reach the Mac.",
            {"On the Mac, open System Settings > Privacy & Security > Accessibility.",
             "Turn on Quorvantel Helper. This one works right away."},
            staleHintText,
            HelperPermissionAction::openAccessibility,
            false};
}

} // namespace

TEST(PermissionConformance, FlagsAndDerivedFacts) {
    EXPECT_EQ(HelperPermissionState::allGranted(), state(true, true, false, false));
    EXPECT_EQ(HelperPermissionState::allGranted().flags(), 3);
    EXPECT_EQ(state(true, true, true, true).flags(), 15);
    EXPECT_EQ(state(false, false, true, false).flags(), 4);
    EXPECT_EQ(state(false, false, false, true).flags(), 8);
    // 240 is 0xF0, which sets the upper four bits alone. They carry no flag and are ignored. In
    // 0xF5 on the next line the lower half is 5 = 1 + 4, screen recording and capture failed.
    EXPECT_EQ(HelperPermissionState::fromFlags(240), state(false, false, false, false));
    EXPECT_EQ(HelperPermissionState::fromFlags(0xF5), state(true, false, true, false));
    // All 16 combinations must survive the round trip, which shows that the four flags have
    // separate bits.
    for (int flags = 0; flags < 16; ++flags)
        EXPECT_EQ(HelperPermissionState::fromFlags(std::uint8_t(flags)).flags(), flags);

    // canCapture needs screen recording on and no failed capture; isReady needs accessibility as
    // well. A pending relaunch changes neither, so {true, true, false, true} is still ready.
    struct Case {
        HelperPermissionState s;
        bool canCapture, isReady;
    } cases[] = {
        {state(true, true, false, false), true, true},   {state(true, true, false, true), true, true},
        {state(true, false, false, false), true, false}, {state(true, true, true, false), false, false},
        {state(false, true, false, false), false, false}, {state(false, true, true, true), false, false},
    };
    for (const auto& c : cases) {
        // int() makes a failing case print its flags as a number, such as 11 (1 + 2 + 8) for the
        // second row, and not as a character.
        EXPECT_EQ(c.s.canCapture(), c.canCapture) << int(c.s.flags());
        EXPECT_EQ(c.s.isReady(), c.isReady) << int(c.s.flags());
    }

    EXPECT_EQ(HelperPermissionState::allGranted().logDescription(),
              "screenRecording true accessibility true captureFailed false needsRelaunch false");
    EXPECT_EQ(state(false, true, false, true).logDescription(),
              "screenRecording false accessibility true captureFailed false needsRelaunch true");
}

TEST(PermissionConformance, ActionsAndKinds) {
    // These raw numbers are fixed, so reordering the enum without explicit values would break
    // them. They start at 1, which leaves 0 outside the enum.
    EXPECT_EQ(std::uint8_t(HelperPermissionAction::openScreenRecording), 1);
    EXPECT_EQ(std::uint8_t(HelperPermissionAction::openAccessibility), 2);
    EXPECT_EQ(std::uint8_t(HelperPermissionAction::relaunch), 3);
    // Copied into a vector so that one comparison covers length, order and values.
    const std::vector<HelperPermissionAction> all(std::begin(allHelperPermissionActions),
                                                  std::end(allHelperPermissionActions));
    EXPECT_EQ(all, (std::vector<HelperPermissionAction>{HelperPermissionAction::openScreenRecording,
                                                        HelperPermissionAction::openAccessibility,
                                                        HelperPermissionAction::relaunch}));
    EXPECT_EQ(helperPermissionAction(3), HelperPermissionAction::relaunch);
    // The neighbours of the range 1 to 3, then 5 and the largest byte, give an empty optional, not
    // an enum value without a name. raw is an int so that a failure prints it as a number.
    for (int raw : {0, 4, 5, 255}) EXPECT_FALSE(helperPermissionAction(std::uint8_t(raw))) << raw;
    EXPECT_STREQ(caseName(HelperPermissionAction::openAccessibility), "openAccessibility");

    EXPECT_EQ(PermissionPolicy::rawValue(Kind::screenRecording), "screenRecording");
    EXPECT_EQ(PermissionPolicy::rawValue(Kind::accessibility), "accessibility");
    EXPECT_EQ(PermissionPolicy::rawValue(Kind::captureFailed), "captureFailed");
    EXPECT_EQ(PermissionPolicy::kindFromRawValue("captureFailed"), Kind::captureFailed);
    // Matching is exact, so a capital letter or a trailing space is refused. needsRelaunch is a
    // state flag with no kind of its own; that state is reported under captureFailed.
    for (const char* bad : {"ScreenRecording", "needsRelaunch", "", "accessibility "})
        EXPECT_FALSE(PermissionPolicy::kindFromRawValue(bad)) << bad;
    EXPECT_EQ(PermissionPolicy::staleHint, staleHintText);
}

TEST(PermissionConformance, Issues) {
    // The dash lies outside ASCII, so the titles also show that a name passes through byte for
    // byte.
    const std::string mac = "Studio \u2014 Ana's Mac";
    // Screen recording off, capture failed and relaunch pending compete for one place, in that
    // order of priority. Accessibility is judged apart and comes second. So four true flags give
    // captureIssue alone, while four false ones give two issues.
    struct Case {
        const char* name;
        HelperPermissionState s;
        std::vector<Issue> issues;
    } cases[] = {
        {"all granted", state(true, true, false, false), {}},
        {"both off", state(false, false, false, false), {screenIssue(mac), accessibilityIssue(mac)}},
        {"capture failed wins over relaunch", state(true, true, true, true), {captureIssue(mac)}},
        {"screen off hides capture failed", state(false, true, true, false), {screenIssue(mac)}},
        {"screen off hides relaunch", state(false, true, false, true), {screenIssue(mac)}},
        {"relaunch only", state(true, true, false, true), {relaunchIssue()}},
        {"accessibility only", state(true, false, false, false), {accessibilityIssue(mac)}},
        {"capture failed and accessibility off", state(true, false, true, false),
         {captureIssue(mac), accessibilityIssue(mac)}},
        {"relaunch and accessibility off", state(true, false, false, true), {relaunchIssue(), accessibilityIssue(mac)}},
    };
    for (const auto& c : cases) EXPECT_EQ(PermissionPolicy::issues(c.s, mac), c.issues) << c.name;
    // at(0) throws on an empty list, so a missing issue fails the test instead of reading past the
    // end. An empty name gets no substitute: the title ends in a space.
    EXPECT_EQ(PermissionPolicy::issues(state(false, true, false, false), "").at(0).title, "Screen Recording is off on ");
}

TEST(PermissionConformance, Rules) {
    // With the permission granted, a relaunch is needed if it was missing at launch or the capture
    // failed. Without it, openedPane alone decides: {false, true, true, false} needs none in spite
    // of the failed capture.
    struct Relaunch {
        bool granted, atLaunch, captureFailed, openedPane, needed;
    } relaunch[] = {
        {true, true, false, false, false}, {true, true, false, true, false}, {true, true, true, false, true},
        {true, false, false, false, true}, {true, false, true, true, true},  {false, true, false, true, true},
        {false, false, true, true, true},  {false, true, true, false, false}, {false, false, false, false, false},
    };
    for (const auto& r : relaunch)
        EXPECT_EQ(PermissionPolicy::relaunchNeeded(r.granted, r.atLaunch, r.captureFailed, r.openedPane), r.needed)
            << r.granted << r.atLaunch << r.captureFailed << r.openedPane;

    // The answer is no when a stored value exists and equals the current one exactly. A trailing
    // space is enough to count as a new value.
    EXPECT_TRUE(PermissionPolicy::shouldAsk(std::nullopt, "42"));
    EXPECT_FALSE(PermissionPolicy::shouldAsk("42", "42"));
    EXPECT_TRUE(PermissionPolicy::shouldAsk("42", "43"));
    EXPECT_TRUE(PermissionPolicy::shouldAsk("42", "42 "));
    EXPECT_TRUE(PermissionPolicy::shouldAsk("", "42"));

    const auto granted = HelperPermissionState::allGranted();
    // Attention marks the step into a state that isn't ready, or a start in one. A state that was
    // already not ready stays quiet, as "still failing" and "still off" show, and so does a
    // relaunch flag, since it leaves isReady true.
    struct Attention {
        const char* name;
        std::optional<HelperPermissionState> previous;
        HelperPermissionState current;
        bool attention;
    } attention[] = {
        {"first, ready", std::nullopt, granted, false},
        {"first, ready but relaunch pending", std::nullopt, state(true, true, false, true), false},
        {"first, accessibility off", std::nullopt, state(true, false, false, false), true},
        {"first, capture failed", std::nullopt, state(true, true, true, false), true},
        {"accessibility lost", granted, state(true, false, false, false), true},
        {"screen recording lost", granted, state(false, true, false, false), true},
        {"capture started failing", granted, state(true, true, true, false), true},
        {"accessibility granted", state(true, false, false, false), granted, false},
        {"still failing", state(true, true, true, false), state(true, true, true, false), false},
        {"capture recovered", state(true, true, true, false), granted, false},
        {"relaunch flag alone", granted, state(true, true, false, true), false},
        {"still off", state(false, false, false, false), state(false, false, false, false), false},
    };
    for (const auto& a : attention)
        EXPECT_EQ(PermissionPolicy::needsAttention(a.previous, a.current), a.attention) << a.name;

    // The delay is 5 doubled once per retry and capped at 60: 3 gives 40, while 4 would give 80
    // and is cut. Negative counts act like 0. The two extreme values check that no arithmetic
    // overflows on the way.
    struct Retry {
        std::int64_t retries;
        double delay;
    } retries[] = {{0, 5},  {-3, 5},  {1, 10},  {2, 20}, {3, 40}, {4, 60}, {5, 60}, {100, 60},
                   {std::numeric_limits<std::int64_t>::max(), 60}, {std::numeric_limits<std::int64_t>::min(), 5}};
    for (const auto& r : retries) EXPECT_EQ(PermissionPolicy::captureRetryDelay(r.retries), r.delay) << r.retries;
}
