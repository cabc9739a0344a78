/*
 * Builds a real menu view on a controller with faked surroundings, sets values in the controller's
 * state and compares the rows of text that the view then shows. The view follows the state by
 * itself, so most tests just set a value and read the rows again; the cloud relay setting lies
 * outside that state and needs an explicit update(). Tests that press controls go the other way,
 * from a widget through the controller to the state and the fakes' log. Work queued on the fake
 * main loop has to be drained before its effects can be checked, and times come from that loop's
 * clock.
 */
#include "helper/app/MenuView.hpp"

#include "core/model/PermissionPolicy.hpp"
#include "helper/app/tests/ControllerFakes.hpp"
#include "helper/app/tests/WidgetTesting.hpp"
#include "helper/base/LocalTime.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace veltrik {
namespace {

using testing::ControllerRig;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Port 0: the pairing listener of a started controller takes any free port.
inline HelperOptions anyPort() {
    HelperOptions options;
    options.port = 0;
    return options;
}

// The order of the members matters: the application must exist before a widget is made, and the
// view is declared last so that it is destroyed before the controller and the rig.
struct MenuFixture {
    QApplication& app = testing::widgetApplication();
    ControllerRig rig;
    std::shared_ptr<HelperController> controller = rig.make(anyPort());
    // A reference into the controller's own state, so a value set here is what the view sees.
    ControllerState& s = controller->state();
    MenuView view{controller};

    // A session streaming the screen to a local controller.
    void connect(std::string name = "iPad") {
        // No round trip time is set here, so that row is missing until a test sets rttMs. The
        // figures are picked to show rounding: 59.6 is shown as 60 fps, 2'500'000 as 2.5 Mbps and
        // 4.31 as 4.3 ms.
        s.clientName.set(std::move(name));
        s.link.set("local");
        s.fps.set(59.6);
        s.bitrate.set(2'500'000);
        s.encodeMs.set(4.31);
        s.codec.set("H.264");
        s.videoSize.set("1920\u00D71080");
        s.captureMode.set("screen");
    }
    // Each row becomes one string: an icon's name stands in round brackets, a button in square
    // ones, a check box as [x] or [ ], and a separator as "--".
    std::vector<std::string> rows() const { return testing::describe(&view); }
};

bool containsPrefix(const std::vector<std::string>& rows, const std::string& prefix) {
    // Searching backwards from position 0 can only match at the very start, so this is a "starts
    // with" test that does not scan the rest of the row.
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.rfind(prefix, 0) == 0; });
}

TEST(MenuView, FormatsItsNumbersAndTitles) {
    EXPECT_EQ(MenuView::portTitle(47800), "Listening on port 47800");
    EXPECT_EQ(MenuView::portTitle(0), "Listening on port 0");
    EXPECT_EQ(MenuView::statsText(59.6, 2'500'000, 4.31), "60 fps \u00B7 2.5 Mbps \u00B7 encode 4.3 ms");
    EXPECT_EQ(MenuView::statsText(0, 0, 0), "0 fps \u00B7 0.0 Mbps \u00B7 encode 0.0 ms");
    // An exact half goes to the even neighbour, as in printf with no decimals: 12.5 becomes 12,
    // where std::round would give 13. Anything above the half goes up, as the next line shows.
    EXPECT_EQ(MenuView::roundTripText(12.5), "Round trip 12 ms");
    EXPECT_EQ(MenuView::roundTripText(12.51), "Round trip 13 ms");
    // The code is text, not a number, so its leading zero survives the split into two groups of
    // three.
    EXPECT_EQ(MenuView::spacedCode("042917"), "042 917");
    EXPECT_EQ(MenuView::spacedCode("123456"), "123 456");
    struct Link {
        const char* link;
        const char* title;
    };
    // The link is compared exactly: "Local" with a capital gets no suffix, just like an empty
    // link.
    for (const Link& c : {Link{"remote", "Connected: iPad (remote)"}, Link{"local", "Connected: iPad (local)"},
                          Link{"", "Connected: iPad"}, Link{"Local", "Connected: iPad"}})
        EXPECT_EQ(MenuView::connectedTitle("iPad", c.link), c.title) << c.link;
    EXPECT_EQ(MenuView::captureText("HEVC", "2560\u00D71600", "screen"), "HEVC 2560\u00D71600 \u00B7 screen");
    // Only the exact word "screen" counts as capturing the screen. An empty mode or one in other
    // case is reported as the test pattern.
    for (const char* mode : {"none", "synthetic", "", "Screen"})
        EXPECT_EQ(MenuView::captureText("H.264", "1280\u00D7720", mode),
                  "H.264 1280\u00D7720 \u00B7 test pattern (no Screen Recording permission)")
            << mode;
}

TEST(MenuView, ARealisticStateRowByRow) {
    MenuFixture f;
    f.s.listening.set(true);
    f.s.port.set(47800);
    f.connect("Ann's iPad");
    f.s.rttMs.set(12.4);
    f.s.pairingCode.set("042917");
    // The expiry is taken from the fake loop's clock, not from the system's.
    f.s.pairingExpires.set(f.rig.main->now() + std::chrono::minutes(15));
    f.s.pairingMessage.set(std::string(HelperController::pairingOpenedMessage));
    f.s.pairedDevices.set({"Ann's iPad", "Bob's iPhone"});
    f.s.screenRecordingGranted.set(true);
    f.s.accessibilityGranted.set(true);
    // Built with the same clock and formatter as the view's row, so the test does not depend on
    // the time zone it runs in.
    const std::string until = "Valid until " + formatLocalTime(f.rig.main->now() + std::chrono::minutes(15));
    // The whole list is compared, in order and with nothing left over, so a row added to the menu
    // or moved within it has to be changed here too.
    EXPECT_THAT(f.rows(),
                ElementsAre("Quorvantel Helper", "(antenna.radiowaves.left.and.right) Listening on port 47800",
                            "(cloud) Away from home (cloud relay): off", "(ipad.landscape) Connected: Ann's iPad (local)",
                            "Round trip 12 ms", "60 fps \u00B7 2.5 Mbps \u00B7 encode 4.3 ms",
                            "H.264 1920\u00D71080 \u00B7 screen", "--", "Pairing code", "042 917", until, "[Stop pairing]",
                            "Enter this code in Quorvantel on your iPhone or iPad.", "Paired: Ann's iPad, Bob's iPhone",
                            "[Forget paired devices]", "--", "(checkmark.circle.fill) Screen Recording",
                            "(checkmark.circle.fill) Accessibility (mouse & keyboard)", "--", "[ ] Launch at login",
                            "[Quit Quorvantel Helper]"));
}

// Each case starts from a listening helper with both permissions, nobody connected, pairing closed.
struct EdgeCase {
    const char* name;
    // Runs after the common starting values are set, so it can undo any of them.
    std::function<void(MenuFixture&)> setUp;
    // These are whole rows and must match to the last character, buttons included.
    std::vector<std::string> shown;
    // Prefixes, because a row that must be missing could end in varying text such as a name or a
    // number.
    std::vector<std::string> hidden; // prefixes
};

TEST(MenuView, EdgeCasesShowAndHideTheirRows) {
    const std::vector<EdgeCase> cases = {
        {"a problem outranks listening",
         [](MenuFixture& f) { f.s.problem.set("Could not listen on port 47800: Address already in use"); },
         {"(exclamationmark.triangle) Could not listen on port 47800: Address already in use"},
         {"(antenna", "(cloud)", "(hourglass)"}},
        {"cloud relay setting off",
         [](MenuFixture& f) { f.rig.defaults->set("cloudRelay.enabled.v20", false); },
         {"(antenna.radiowaves.left.and.right) Listening on port 47800"},
         {"(cloud)"}},
        {"cloud relay setting stored as text counts as on",
         [](MenuFixture& f) {
             // Text is not a boolean, so even "no" leaves the relay on. Only a stored false hides
             // the row.
             f.rig.defaults->set("cloudRelay.enabled.v20", "no");
             f.s.cloudRelayState.set("reconnecting in 4 s");
         },
         {"(cloud) Away from home (cloud relay): reconnecting in 4 s"},
         {}},
        {"not listening yet",
         [](MenuFixture& f) { f.s.listening.set(false); },
         {"(hourglass) Starting\u2026"},
         {"(antenna", "(cloud)", "(exclamationmark"}},
        {"nobody connected", [](MenuFixture&) {}, {"No iPhone or iPad connected"}, {"(ipad", "Round trip"}},
        {"remote link",
         [](MenuFixture& f) {
             f.connect();
             // Must come after connect(), which sets the link to "local".
             f.s.link.set("remote");
         },
         {"(ipad.landscape) Connected: iPad (remote)"},
         {"No iPhone"}},
        {"empty link",
         [](MenuFixture& f) {
             f.connect();
             // An empty link drops the bracketed suffix but still counts as connected, because the
             // client's name is set.
             f.s.link.set("");
         },
         {"(ipad.landscape) Connected: iPad"},
         {}},
        {"no round trip without rtt",
         [](MenuFixture& f) { f.connect(); },
         {"60 fps \u00B7 2.5 Mbps \u00B7 encode 4.3 ms", "H.264 1920\u00D71080 \u00B7 screen"},
         {"Round trip"}},
        {"capture none while connected",
         [](MenuFixture& f) {
             f.connect();
             // Overrides the "screen" that connect() has just set. The codec and the size stay in
             // the row; only the source changes.
             f.s.captureMode.set("none");
         },
         {"H.264 1920\u00D71080 \u00B7 test pattern (no Screen Recording permission)"},
         {}},
        {"pairing closed",
         [](MenuFixture&) {},
         {"[Pair an iPhone or iPad\u2026]"},
         {"Pairing code", "[Stop pairing]", "Valid until", "Paired: ", "[Forget"}},
        {"pairing without expiry",
         [](MenuFixture& f) { f.s.pairingCode.set("042917"); },
         {"Pairing code", "042 917", "[Stop pairing]"},
         {"Valid until", "[Pair an iPhone"}},
        {"a message while closed",
         [](MenuFixture& f) { f.s.pairingMessage.set("Pairing code expired."); },
         {"[Pair an iPhone or iPad\u2026]", "Pairing code expired."},
         {}},
        {"screen recording not granted",
         [](MenuFixture& f) { f.s.screenRecordingGranted.set(false); },
         {"(xmark.circle.fill) Screen Recording [Open Settings]",
          "(checkmark.circle.fill) Accessibility (mouse & keyboard)", "[Relaunch helper] [Quit Quorvantel Helper]"},
         {"This is a Wayland session"}},
        {"a Wayland session without a screen cast says why in one line",
         [](MenuFixture& f) {
             f.s.screenRecordingGranted.set(false);
             // The state's text must appear unchanged as a single row. The case before this one
             // sets no such text and checks that no row begins like it.
             f.s.screenProblem.set("This is a Wayland session: capturing its screen needs GNOME's screen-cast "
                                   "service (mutter) on the session bus, and there is none.");
         },
         {"(xmark.circle.fill) Screen Recording [Open Settings]",
          "This is a Wayland session: capturing its screen needs GNOME's screen-cast service (mutter) on the session "
          "bus, and there is none."},
         {}},
        {"relaunch needed while granted",
         [](MenuFixture& f) { f.s.screenRecordingNeedsRelaunch.set(true); },
         {"[Relaunch helper] [Quit Quorvantel Helper]"},
         {}},
        {"accessibility not granted",
         [](MenuFixture& f) { f.s.accessibilityGranted.set(false); },
         {"(xmark.circle.fill) Accessibility (mouse & keyboard) [Open Settings]", "[Quit Quorvantel Helper]"},
         {"[Relaunch helper]"}},
        {"launch at login on",
         [](MenuFixture& f) { f.s.launchAtLogin.set(true); },
         {"[x] Launch at login"},
         {"[ ] Launch at login"}},
        // Through the desktop portal, whose own dialog grants the screen and input.
        {"the portal will ask",
         [](MenuFixture& f) {
             f.s.screenRecordingGranted.set(false);
             // Before the desktop has asked, the row has a cross but no settings button. The
             // missing button is checked by the exact row on one side and the longer prefix on the
             // other.
             f.s.portalConsent.set(PortalAccess::State::notAsked);
         },
         {"(xmark.circle.fill) Screen Recording",
          "The desktop will ask for permission to share the screen and control input when a controller connects. "
          "Allow both in its dialog."},
         {"(xmark.circle.fill) Screen Recording [Open Settings]", "Screen Recording is off", "Relaunch Quorvantel"}},
        {"the portal is asking",
         [](MenuFixture& f) {
             f.s.screenRecordingGranted.set(false);
             // While the dialog is open, the hourglass takes the place of both the cross and the
             // tick, so the row claims neither outcome.
             f.s.portalConsent.set(PortalAccess::State::asking);
         },
         {"(hourglass) Screen Recording",
          "Permission pending: the desktop is asking whether to share the screen and control input. Answer its "
          "dialog."},
         {"(xmark.circle.fill) Screen Recording", "(checkmark.circle.fill) Screen Recording", "Screen Recording is off",
          "The desktop will ask"}},
        {"the portal's dialog was refused",
         [](MenuFixture& f) {
             f.s.screenRecordingGranted.set(false);
             // A refusal brings the settings button back, as the way to be asked again.
             f.s.portalConsent.set(PortalAccess::State::refused);
             f.s.portalProblem.set("Sharing the screen and input was not allowed in the desktop's dialog.");
         },
         {"(xmark.circle.fill) Screen Recording [Open Settings]", "Screen sharing was not allowed on Test Mac",
          "1. Click Open Settings beside Screen Recording to be asked again.",
          "2. Allow sharing the screen and controlling input when the desktop asks."},
         {"Screen Recording is off", "The desktop will ask", "Permission pending"}},
        {"the portal failed to start",
         [](MenuFixture& f) {
             f.s.screenRecordingGranted.set(false);
             f.s.portalConsent.set(PortalAccess::State::failed);
             // Here the portal's own text is expected as a row, between the heading and the only
             // step. The refused case expects a heading and two steps and does not ask for its
             // problem text.
             f.s.portalProblem.set("The desktop portal failed Start (response 2).");
         },
         {"The screen on Test Mac couldn't be shared", "The desktop portal failed Start (response 2).",
          "1. Click Open Settings beside Screen Recording to try again."},
         {"Screen Recording is off", "The desktop will ask", "Permission pending"}},
        {"the portal granted",
         [](MenuFixture& f) { f.s.portalConsent.set(PortalAccess::State::granted); },
         {"(checkmark.circle.fill) Screen Recording"},
         {"The desktop will ask", "Permission pending", "Screen sharing", "The screen on"}},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so that nothing one case sets can reach the next.
        MenuFixture f;
        f.s.listening.set(true);
        f.s.port.set(47800);
        f.s.screenRecordingGranted.set(true);
        f.s.accessibilityGranted.set(true);
        // Called after the four lines above, since cases such as "not listening yet" switch one of
        // those values back.
        c.setUp(f);
        f.view.update(); // the cloud-relay setting is not observed
        const auto rows = f.rows();
        for (const auto& row : c.shown) EXPECT_THAT(rows, Contains(row)) << c.name;
        for (const auto& prefix : c.hidden) EXPECT_FALSE(containsPrefix(rows, prefix)) << c.name << ": " << prefix;
    }
}

// A name longer than the row is cut where the row ends, marked with "…", and shown whole in the
// row's tooltip; a name that fits is left as it is.
TEST(MenuView, ALongDeviceNameIsElidedWithTheWholeNameInTheTooltip) {
    MenuFixture f;
    f.s.listening.set(true);
    // On screen, as the window shows it.
    QWidget window;
    // The window owns this view and is destroyed before the fixture, so the view goes while its
    // controller still exists. It is a second view on the same state, beside the fixture's own.
    auto* view = new MenuView(f.controller, &window);
    // The label needs a real width before a name can be too long for it, and the layout gives it
    // one when the window is shown.
    window.show();
    QLabel* title = view->findChild<QLabel*>("client.connected.title");
    ASSERT_NE(title, nullptr);
    const std::string longName = "Anna-Katharina's iPad Pro (12.9-inch) (6th generation)";
    f.connect(longName);
    // Lets pending layout and resize events run, so that the text is read after it has been fitted
    // to the label.
    QApplication::processEvents();
    const std::string shown = title->text().toStdString();
    // The ellipsis is three bytes long in UTF-8, hence the comparison of the last three bytes. The
    // size check comes first so that the subtraction can't wrap around.
    EXPECT_TRUE(shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "\u2026") == 0) << shown;
    EXPECT_EQ(shown.rfind("Connected: Anna-Katharina", 0), 0u) << shown;
    // Measured in pixels with the label's own font, since the number of characters says nothing
    // about the width.
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->width()) << shown;
    EXPECT_EQ(title->toolTip().toStdString(), "Connected: " + longName + " (local)");

    // The short name comes after the long one on the same label, which shows that a shortened text
    // does not stick.
    f.connect("iPad");
    QApplication::processEvents();
    EXPECT_EQ(title->text().toStdString(), "Connected: iPad (local)");
    EXPECT_THAT(testing::describe(view), Contains("(ipad.landscape) Connected: iPad (local)"));
}

// A problem is said once: a pairing message that repeats the problem row is not shown again.
TEST(MenuView, EachProblemIsSaidOnce) {
    MenuFixture f;
    const std::string problem = "Could not read the pairing key: the keyring is locked";
    f.s.problem.set(problem);
    f.s.pairingMessage.set(problem);
    const auto rows = f.rows();
    // Looks for the text anywhere in a row, because the problem row puts an icon's name in front
    // of it.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [&](const std::string& row) { return row.find(problem) != std::string::npos; }),
              1)
        << ::testing::PrintToString(rows);
    EXPECT_THAT(rows, Contains("(exclamationmark.triangle) " + problem));
    // Another message still shows, and so does this one once the problem is gone.
    f.s.pairingMessage.set(std::string(HelperController::pairingOpenedMessage));
    EXPECT_THAT(f.rows(), Contains(std::string(HelperController::pairingOpenedMessage)));
    f.s.pairingMessage.set(problem);
    // The message was set while the problem was still there, so clearing the problem alone must
    // bring its row back.
    f.s.problem.set(std::nullopt);
    EXPECT_THAT(f.rows(), Contains(problem));
}

TEST(MenuView, IssueBlocksFollowThePermissionPolicy) {
    MenuFixture f;
    f.s.listening.set(true);
    f.s.screenRecordingGranted.set(false);
    f.s.accessibilityGranted.set(false);
    f.s.captureFailed.set(true);
    // The expected rows are worked out from the policy with the view's own state and machine name,
    // so new wording in the policy needs no change here.
    const auto issues = PermissionPolicy::issues(f.s.permissionState(), f.s.macName);
    // Without an issue, the comparison below would pass on an empty list, and front() at the end
    // needs at least one element.
    ASSERT_FALSE(issues.empty());
    std::vector<std::string> expected;
    for (const auto& issue : issues) {
        expected.push_back(issue.title);
        expected.push_back(issue.detail);
        // Numbering starts again at 1 for each issue: an issue with two steps gives "1. ..." and
        // "2. ...".
        int n = 1;
        for (const auto& step : issue.steps) expected.push_back(std::to_string(n++) + ". " + step);
        if (issue.staleHint) expected.push_back(*issue.staleHint);
    }
    const auto rows = f.rows();
    // The blocks are expected right after the Accessibility row, so that row serves as the anchor.
    const auto first = std::find(rows.begin(), rows.end(), "(xmark.circle.fill) Accessibility (mouse & keyboard) [Open Settings]");
    ASSERT_NE(first, rows.end());
    EXPECT_EQ(std::vector<std::string>(first + 1, first + 1 + std::ssize(expected)), expected);
    // The separator must follow at once, which shows that no further row is added after the last
    // block.
    EXPECT_EQ(*(first + 1 + std::ssize(expected)), "--");

    // Granting both removes the blocks.
    f.s.screenRecordingGranted.set(true);
    f.s.accessibilityGranted.set(true);
    f.s.captureFailed.set(false);
    EXPECT_FALSE(containsPrefix(f.rows(), issues.front().title));
}

// No update() is called in this test: each change of the state must reach the rows through the
// view's own observers.
TEST(MenuView, FollowsTheStateWithoutBeingAsked) {
    MenuFixture f;
    f.s.listening.set(true);
    f.connect();
    EXPECT_TRUE(containsPrefix(f.rows(), "(ipad.landscape) Connected: iPad"));
    // No name at all means that nobody is connected. The link, codec and rates that connect() set
    // remain in the state, and the row must still disappear.
    f.s.clientName.set(std::nullopt);
    EXPECT_THAT(f.rows(), Contains("No iPhone or iPad connected"));
    EXPECT_FALSE(containsPrefix(f.rows(), "(ipad"));
    f.s.pairingCode.set("123456");
    EXPECT_THAT(f.rows(), Contains("123 456"));
    // Found by object name, so renaming the label in the view breaks this test.
    auto* code = f.view.findChild<QLabel*>("pairing.code");
    ASSERT_NE(code, nullptr);
    // The code has to be selectable with the mouse so that it can be copied.
    EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(f.view.findChild<QLabel*>("pairing.message")->wordWrap());
}

// Names come from controllers and files: markup in them is shown as its characters.
TEST(MenuView, MarkedUpNamesAreShownAsTheirPlainCharacters) {
    MenuFixture f;
    f.s.listening.set(true);
    f.s.pairingMessage.set("Paired with <b>Eve</b>.");
    f.s.pairedDevices.set({"<font size=\"7\">Ann</font>", "<i>Bob</i>"});
    struct Case {
        std::string name;
        std::string row;
    };
    for (const Case& c : {Case{"<font size=\"7\">Ann</font>", "(ipad.landscape) Connected: <font size=\"7\">Ann</font> (local)"},
                          Case{"<i>Bob</i>", "(ipad.landscape) Connected: <i>Bob</i> (local)"}}) {
        f.connect(c.name);
        EXPECT_THAT(f.rows(), Contains(c.row));
        auto* title = f.view.findChild<QLabel*>("client.connected.title");
        ASSERT_NE(title, nullptr);
        // With Qt's automatic format, a name that looks like markup would be rendered as such, so
        // the format must be set explicitly.
        EXPECT_EQ(title->textFormat(), Qt::PlainText) << c.name;
        // Its size is that of the characters in the label's own font, not of the markup's.
        QLabel plain;
        // The same font on both labels leaves the text format as the only thing that could make
        // their sizes differ.
        plain.setFont(title->font());
        plain.setTextFormat(Qt::PlainText);
        plain.setText(title->text());
        EXPECT_EQ(title->sizeHint(), plain.sizeHint()) << c.name;
        // The counter-check: if the markup did not change the size, the equality above would prove
        // nothing about how the name is drawn.
        QLabel rich;
        rich.setFont(title->font());
        rich.setTextFormat(Qt::RichText);
        rich.setText(title->text());
        EXPECT_NE(title->sizeHint(), rich.sizeHint()) << c.name << ": the markup would change the size";
    }
    EXPECT_THAT(f.rows(), Contains("Paired: <font size=\"7\">Ann</font>, <i>Bob</i>"));
    EXPECT_THAT(f.rows(), Contains("Paired with <b>Eve</b>."));
    // Every label of the view, those that only show fixed texts included.
    f.s.problem.set("<h1>Could not listen</h1>");
    // Together with the failed capture this brings up the issue blocks, so that their labels are
    // among those checked.
    f.s.screenRecordingGranted.set(false);
    f.s.captureFailed.set(true);
    for (const QLabel* label : f.view.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
}

TEST(MenuView, EachControlCallsItsOperation) {
    MenuFixture f;
    f.controller->start();
    f.rig.main->drain();
    // A fatal failure in here leaves only the lambda, and the test carries on after it. The button
    // must be one the user could see, so a hidden control can't pass as working.
    auto click = [&](const char* name) {
        auto* button = f.view.findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        // The view itself is never shown, so isVisible() would be false for each button. This asks
        // whether the button would be visible if the view were.
        ASSERT_TRUE(button->isVisibleTo(&f.view)) << name;
        button->click();
        // Runs what the click has queued, so that callers can check the effects right away.
        f.rig.main->drain();
    };
    // Nothing paired: start opened pairing; stopping clears the message too.
    ASSERT_TRUE(f.s.pairingCode());
    click("pairing.stop");
    EXPECT_FALSE(f.s.pairingCode());
    EXPECT_FALSE(f.s.pairingMessage());
    click("pairing.pair");
    ASSERT_TRUE(f.s.pairingCode());
    ASSERT_TRUE(f.s.pairingExpires());
    // Exact equality works because the fake clock does not move between the click and this line:
    // 15 minutes are 900 s.
    EXPECT_EQ(std::chrono::duration<double>(*f.s.pairingExpires() - f.rig.main->now()).count(), 15 * 60);

    // With a paired device in the state, the forget button is there to be pressed.
    f.s.pairedDevices.set({"Ann's iPad"});
    click("pairing.forget");
    EXPECT_TRUE(f.s.pairedDevices().empty());
    EXPECT_EQ(f.s.pairingMessage(), std::string(HelperController::forgottenMessage));

    // Denying both permissions makes the settings buttons appear, and later the relaunch button
    // too. The probe is only a source: the state changes when the controller refreshes.
    f.rig.probe->sr = false;
    f.rig.probe->ax = false;
    f.controller->refreshPermissions();
    click("permissions.screenRecording.openSettings");
    EXPECT_TRUE(f.s.openedScreenPane());
    click("permissions.accessibility.openSettings");
    EXPECT_TRUE(f.rig.log->contains("prompt accessibility"));

    // Pressed directly, because click() looks for push buttons and this is a check box.
    auto* toggle = f.view.findChild<QCheckBox*>("launchAtLogin");
    toggle->click();
    EXPECT_TRUE(f.rig.loginItem->on);
    EXPECT_TRUE(toggle->isChecked());
    // The next attempt, to switch the item off, is made to fail with this text.
    f.rig.loginItem->failure = "no autostart folder";
    toggle->click();
    // The failure leaves the item on, and the toggle shows it.
    EXPECT_TRUE(toggle->isChecked());

    click("footer.relaunch");
    EXPECT_EQ(f.rig.log->count("launch /opt/veltrik/veltrik-helper"), 1u);
    // Emptied so that the first event read below belongs to quitting and not to the steps before
    // it.
    f.rig.log->clear();
    click("footer.quit");
    // Moves the fake clock on before the log is read, so that steps of quitting that wait for time
    // to pass can run.
    f.rig.main->advance(1);
    const auto events = f.rig.log->events();
    ASSERT_FALSE(events.empty());
    // The restore must be the first thing quitting does, ahead of the termination.
    EXPECT_EQ(events.front(), "bigui.restore");
    EXPECT_THAT(events, Contains("terminate"));
}

TEST(MenuView, TheCloudRelaySettingIsReadFromTheFileAtEachBuild) {
    MenuFixture f;
    f.s.listening.set(true);
    f.s.port.set(47800);
    auto cloudShown = [&] {
        const auto rows = f.rows();
        return std::any_of(rows.begin(), rows.end(),
                           [](const std::string& row) { return row.find("Away from home (cloud relay)") != std::string::npos; });
    };
    // Nothing has been stored yet, so this also checks that the relay counts as on by default.
    f.view.update();
    EXPECT_TRUE(cloudShown());
    // The user edits the file while the helper runs; the next build sees it.
    const auto path = f.rig.defaults->path();
    // The folder may not exist yet, because no setting has been saved in this test, and opening
    // the file would then fail.
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // update() reads it.
    std::ofstream(path, std::ios::trunc) << R"({"cloudRelay.enabled.v20": false})";
    f.view.update();
    EXPECT_FALSE(cloudShown());
    std::ofstream(path, std::ios::trunc) << R"({"cloudRelay.enabled.v20": true})";
    // Going back to true shows that the view has not held on to the earlier false.
    f.view.update();
    EXPECT_TRUE(cloudShown());
}

} // namespace
} // namespace veltrik
