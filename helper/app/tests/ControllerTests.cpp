/*
 * Drives HelperController through whole runs and compares the order of events, the state shown to
 * the user and the files written for them. A test builds a ControllerRig, sets its fakes, makes a
 * controller and calls start(), or startServer() for the server alone, then plays an event through
 * a controller method or a server callback. State that travels through the main thread is checked
 * after drain(), and what depends on time after advance(). The tests of the desktop portal need a
 * test desktop and are skipped where none is available. Several tests are tables whose rows each
 * get a fresh rig, so one row leaves nothing behind for the next.
 */
#include "helper/app/tests/ControllerFakes.hpp"
#include "helper/app/tests/HelperProcess.hpp"

#include "core/transport/HelperPairingServer.hpp"
#include "helper/app/PortalGuidance.hpp"
#include "helper/base/LocalTime.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// Port 0 is the usual choice here: the fake server reports it back unchanged, pairingPortFor(0, 0)
// then gives 0, and a real bind to port 0 takes any free port, so tests do not collide over the
// pairing listener.
HelperOptions onPort(std::uint16_t port) {
    HelperOptions options;
    options.port = port;
    return options;
}

// Used to leave out the "console" lines, so a test can compare the order of the real actions
// without depending on the wording of the debug log.
std::vector<std::string> without(const std::vector<std::string>& events, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.rfind(prefix, 0) != 0) out.push_back(e);
    return out;
}

// A path that cannot be examined gives 0, which equals none of the modes expected in this file.
// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

const std::regex timePattern(R"(\d{1,2}:\d{2} (AM|PM) UTC)");

} // namespace

// The settings are chosen so that each optional step leaves a trace: both permissions are off, so
// both are asked for; Big UI has something to restore; and no device is paired, so first-run
// pairing opens.
TEST(ControllerStart, RunsItsStepsInOrderOnce) {
    ControllerRig rig;
    rig.probe->sr = false;
    rig.probe->ax = false;
    rig.bigUI->restoreChanges = true;
    auto controller = rig.make(onPort(0));
    // Drops whatever the constructor logged, so the list below holds the events of start() alone.
    rig.log->clear();
    controller->start();
    // The order is the contract. Big UI is restored before anything else, the permissions are
    // asked for before the server exists, the server has its permission flags before pairing
    // opens, and notifications are observed last.
    const std::vector<std::string> expected = {
        "bigui.restore",
        "console Big UI: restored a stale display mode at launch",
        "console Quorvantel Helper starting; screen recording false, accessibility false",
        "permissions asking for Screen Recording (build 42)",
        "prompt screenRecording",
        "permissions asking for Accessibility (build 42)",
        "prompt accessibility",
        "makeServer",
        "server.start 0 advertised",
        "permissions at launch: screenRecording false accessibility false captureFailed false needsRelaunch false",
        "server.setPermissions",
        "makePairingServer",
        "observeNotifications",
    };
    EXPECT_EQ(rig.log->events(), expected);
    EXPECT_EQ(rig.main->repeatingTimers, 2) << "status timer and poll, no Tailscale timer";
    EXPECT_EQ(rig.bigUI->pendingRestore, 1);

    // The listening state arrives through the main thread, so it is checked only after a drain.
    rig.main->drain();
    EXPECT_TRUE(controller->state().listening());
    EXPECT_TRUE(rig.log->contains("console Listening on port 0"));
    // A second start() has to change nothing: no further server, timer or observer, as each of
    // them would then do its work twice.
    controller->start();
    EXPECT_EQ(rig.servers.size(), 1u);
    EXPECT_EQ(rig.main->repeatingTimers, 2);
    EXPECT_EQ(rig.log->count("observeNotifications"), 1u);
    EXPECT_EQ(rig.bigUI->pendingRestore, 1);

    // First run: the window comes 0.5 s after pairing opened (and, nothing being granted, after the
    // first refresh as well).
    rig.main->advance(0.4);
    // Both requests were made at clock 0 and wait 0.5 s: at 0.4 neither has run, at 0.6 both have,
    // which gives the count of 2.
    EXPECT_EQ(rig.log->count("showWindow"), 0u);
    rig.main->advance(0.2);
    EXPECT_EQ(rig.log->count("showWindow"), 2u);
}

TEST(ControllerStart, AFailedBindIsTheProblemAndStartsNoRelay) {
    ControllerRig rig;
    // A presence client could be had here, so the count of 0 further down shows that the failed
    // listener is what keeps the relay from starting.
    rig.presenceAvailable = true;
    rig.listenFailure = NetworkError::posix(EADDRINUSE);
    rig.pairedBefore({"Phone"});
    // Default options, so the message names the default port 47800.
    auto controller = rig.make();
    controller->start();
    rig.main->drain();
    const auto& s = controller->state();
    EXPECT_FALSE(s.listening());
    EXPECT_EQ(s.problem(), "Could not listen on port 47800: Address already in use");
    EXPECT_TRUE(rig.log->contains("console Could not listen on port 47800: Address already in use"));
    EXPECT_EQ(rig.log->count("makePresence"), 0u);
    EXPECT_EQ(s.cloudRelayState(), "off");
    EXPECT_FALSE(s.pairingServer()) << "a paired device: no first-run pairing";

    // A later failure of the listener, reported by the server, is the problem too.
    ControllerRig other;
    other.pairedBefore({"Phone"});
    auto running = other.make(onPort(0));
    // Set after make() but before start(), which is when the rig reads it. The controller asked
    // for port 0 and learns 41234 from the server, and the later message has to name the port
    // really bound.
    other.boundPort = 41234;
    running->start();
    other.main->drain();
    EXPECT_TRUE(running->state().listening());
    // The callback reports the failure from the server's side; the state changes only once the
    // main thread has run what it posted, hence the drain.
    other.servers.back()->callbacks.onListenerFailure(NetworkError::posix(ECONNABORTED));
    other.main->drain();
    EXPECT_FALSE(running->state().listening());
    EXPECT_EQ(running->state().problem(), "Could not listen on port 41234: Software caused connection abort");
}

TEST(ControllerStart, AsksForEachPermissionOncePerBuild) {
    ControllerRig rig;
    rig.probe->sr = false;
    rig.probe->ax = false;
    // A paired device keeps first-run pairing closed, so the prompts are the only requests made of
    // the user.
    rig.pairedBefore({"Phone"});
    auto first = rig.make(onPort(0));
    first->start();
    EXPECT_EQ(rig.log->count("prompt "), 2u);
    EXPECT_EQ(rig.defaults->string("askedScreenRecordingBuild"), "42");
    EXPECT_EQ(rig.defaults->string("askedAccessibilityBuild"), "42");

    rig.log->clear();
    // A second controller on the same rig finds the builds stored by the first one, as the next
    // launch of the same program would.
    rig.make(onPort(0))->start();
    EXPECT_EQ(rig.log->count("prompt "), 0u) << "the same build asks no more";
    EXPECT_EQ(rig.log->count("permissions asking"), 0u);

    rig.log->clear();
    // The build text is copied into the services, so it is changed there before make(). With build
    // 43 against a stored 42 the question comes up again, but only for the permission that is
    // still off.
    auto services = rig.services();
    services.appVersion = "43";
    rig.probe->ax = true;
    HelperController::make(services, onPort(0))->start();
    EXPECT_EQ(rig.log->events().size() > 0, true);
    EXPECT_TRUE(rig.log->contains("permissions asking for Screen Recording (build 43)"));
    EXPECT_EQ(rig.log->count("prompt accessibility"), 0u) << "granted: never asked";
    EXPECT_EQ(rig.log->count("prompt screenRecording"), 1u);
}

TEST(ControllerStatusFile, EightLinesIdleAndWithAClient) {
    ControllerRig rig;
    rig.pairedBefore({"Ann's iPad", "Bob"});
    auto controller = rig.make(onPort(0));
    // A free pair: the pairing opened below binds the real port after it.
    rig.boundPort = freePortPair();
    ASSERT_NE(rig.boundPort, 0);
    const std::string listening = "listening true port " + std::to_string(rig.boundPort) + " (all interfaces)";
    controller->start();
    rig.main->drain();
    // Two seconds of manual time give the repeating status timer its turn to write the file.
    rig.main->advance(2.0);
    const auto idle = lines(fileText(rig.supportFile("status.txt")));
    // The file keeps eight lines whatever is going on, so a reader can find each item by its
    // position.
    ASSERT_EQ(idle.size(), 8u) << fileText(rig.supportFile("status.txt"));
    EXPECT_EQ(idle[0], "updated 3:27 PM UTC");
    EXPECT_EQ(idle[1], listening);
    EXPECT_EQ(idle[2], "tailscale none name none state unknown");
    EXPECT_EQ(idle[3], "screenRecording true accessibility true captureFailed false needsRelaunch false");
    // Codec and video size are empty without a client, but the blanks around them stay: this is
    // why three blanks follow "none".
    EXPECT_EQ(idle[4], "client none capture none   fps 0.0 bitrate 0");
    EXPECT_EQ(idle[5], "pairing closed");
    EXPECT_EQ(idle[6], "paired Ann's iPad, Bob");
    EXPECT_EQ(idle[7], "cloudRelay off");
    // The file can hold a pairing code, so it is readable by its owner alone, and its folder is
    // closed to others as well.
    EXPECT_EQ(modeOf(rig.supportFile("status.txt")), 0600u);
    EXPECT_EQ(modeOf(rig.supportFile("")), 0700u);

    // The numbers test the rounding: 29.96 frames become 30.0, and 12.5 ms lies exactly between
    // two whole numbers and goes to the even one, 12.
    HelperServer::Status status;
    status.clientName = "iPad";
    status.fps = 29.96;
    status.bitrate = 4'000'000;
    status.capture = "screen";
    status.codec = "H.264";
    status.videoSize = "1920\u00d71080";
    status.link = "local";
    status.rttMs = 12.5;
    rig.servers.back()->callbacks.onStatus(status);
    // Set on the fake without a callback, so it can reach the file only if the text is put
    // together by asking the server again.
    rig.servers.back()->relayProblemText = "relay: bind failed";
    controller->openPairing(std::string("042917"), 15, false);
    rig.main->advance(2.0);
    const auto busy = lines(fileText(rig.supportFile("status.txt")));
    ASSERT_EQ(busy.size(), 8u);
    EXPECT_EQ(busy[0], "updated 3:27 PM UTC");
    EXPECT_EQ(busy[1], listening + " relayProblem relay: bind failed");
    EXPECT_EQ(busy[4], "client iPad capture screen H.264 1920\u00d71080 fps 30.0 bitrate 4000000 link local rtt 12ms");
    EXPECT_EQ(busy[5], "pairing 042917");

    // Without a measured round trip the "rtt" part is left out altogether, while the link is still
    // shown.
    status.rttMs.reset();
    status.link = "remote";
    rig.servers.back()->callbacks.onStatus(status);
    // A generated code with an end. The clock has moved 4 s from 3:27:00, so two minutes more
    // still read 3:29 PM.
    controller->openPairing(std::nullopt, 2, true);
    rig.main->drain();
    // statusText() gives the same lines directly, with no need to wait for the timer to write
    // them.
    const auto noRtt = lines(controller->statusText());
    EXPECT_EQ(noRtt[4], "client iPad capture screen H.264 1920\u00d71080 fps 30.0 bitrate 4000000 link remote");
    EXPECT_TRUE(std::regex_match(noRtt[5], std::regex(R"(pairing \d{6} until 3:29 PM UTC)"))) << noRtt[5];
}

// However a session ends, nothing goes on saying a controller is connected: not the state the
// window and the icon follow, not status.txt, and not a late record of a server stopped meanwhile.
TEST(ControllerStatusFile, EveryEndOfASessionShowsNoClientAtOnce) {
    // The four ways differ in what they do to the server: the idle record leaves it running,
    // forgetting replaces it, and quitting or relaunching stops it without another.
    const std::function<void(HelperController&, ControllerRig&)> ends[] = {
        [](HelperController&, ControllerRig& rig) { rig.servers.back()->callbacks.onStatus(HelperServer::Status::idle()); },
        [](HelperController& c, ControllerRig&) { c.forgetAllDevices(); },
        [](HelperController& c, ControllerRig&) { c.quit(); },
        [](HelperController& c, ControllerRig&) { c.relaunch(); },
    };
    const char* names[] = {"the server's idle record (bye, drop)", "forget", "quit", "relaunch"};
    for (std::size_t i = 0; i < std::size(ends); ++i) {
        SCOPED_TRACE(names[i]);
        ControllerRig rig;
        rig.pairedBefore({"Ann's iPad"});
        auto controller = rig.make(onPort(0));
        controller->start();
        rig.main->drain();
        HelperServer::Status streaming;
        streaming.clientName = "Ann's iPad";
        streaming.fps = 59.6;
        streaming.capture = "screen";
        streaming.codec = "H.264";
        streaming.videoSize = "1920\u00d71080";
        streaming.link = "local";
        // Held on its own because forgetting puts a newer server at the back of the list, and the
        // late record has to come from this one.
        const auto first = rig.servers.back();
        first->callbacks.onStatus(streaming);
        rig.main->drain();
        // The status file follows a new session at once, not at the next tick.
        EXPECT_EQ(lines(fileText(rig.supportFile("status.txt"))).at(4).rfind("client Ann's iPad capture screen", 0), 0u);

        // Only a drain follows and the clock does not move, so the file must be rewritten by the
        // end of the session itself and not by the status timer.
        ends[i](*controller, rig);
        rig.main->drain();
        EXPECT_FALSE(controller->state().clientName());
        EXPECT_EQ(controller->state().fps(), 0);
        EXPECT_EQ(lines(fileText(rig.supportFile("status.txt"))).at(4), "client none capture none   fps 0.0 bitrate 0");
        // A record the stopped server had in flight changes nothing any more.
        if (rig.servers.back() != first) {
            first->callbacks.onStatus(streaming);
            rig.main->drain();
            EXPECT_FALSE(controller->state().clientName());
        }
    }
}

TEST(ControllerPairingFile, ThreeStates) {
    ControllerRig rig;
    rig.pairedBefore({"Phone"});
    auto controller = rig.make(onPort(0));
    const auto file = rig.supportFile("pairing-code.txt");

    // The controller was never started: the pairing file is written by openPairing() itself and
    // needs no session listener. Fifteen minutes from 3:27 PM give the 3:42 PM expected below.
    controller->openPairing(std::nullopt, 15, true);
    const std::string open = fileText(file);
    EXPECT_TRUE(std::regex_match(open, std::regex(R"(\d{6}\nexpires 3:42 PM UTC\n)"))) << open;
    EXPECT_EQ(open.substr(0, 6), *controller->state().pairingCode());

    // The last argument decides whether the code expires. With false the 15 minutes are not used,
    // and the file says so in place of a time.
    controller->openPairing(std::string("123456"), 15, false);
    EXPECT_EQ(fileText(file), "123456\nno expiry (test mode)\n");

    // Closing replaces the code in the file with a plain statement, so a reader does not take an
    // old code for a valid one.
    controller->stopPairing(false);
    EXPECT_EQ(fileText(file), "none (pairing closed)\n");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_TRUE(std::regex_match(formatLocalTime(rig.main->now()), timePattern));
}

// Walks the permission state through six histories. Each step names the log lines it may cause,
// whether the window comes forward and whether a relaunch is offered; an empty list of lines means
// that the step has to pass in silence.
TEST(ControllerPermissions, TransitionsLogAndBringTheWindowForward) {
    struct Step {
        const char* what;
        std::function<void(ControllerRig&, HelperController&)> act;
        std::vector<std::string> logged; // permission log lines of this step
        bool window;                     // shown 0.5 s later
        bool needsRelaunch;
    };
    struct Scenario {
        const char* name;
        bool sr, ax;
        std::vector<Step> steps;
    };
    auto refresh = [](ControllerRig&, HelperController& c) { c.refreshPermissions(); };
    auto setSR = [](bool on) { return [on](ControllerRig& r, HelperController& c) { r.probe->sr = on; c.refreshPermissions(); }; };
    auto setAX = [](bool on) { return [on](ControllerRig& r, HelperController& c) { r.probe->ax = on; c.refreshPermissions(); }; };
    auto capture = [](bool ok) { return [ok](ControllerRig&, HelperController& c) { c.handleCaptureResult(ok); }; };
    // A status record with a capture mode tells the controller what the running session really
    // captures. Several histories begin with "screen", which shows that capture has worked since
    // launch.
    auto status = [](const char* mode) {
        return [mode](ControllerRig&, HelperController& c) {
            HelperServer::Status s = HelperServer::Status::idle();
            s.capture = mode;
            c.applyStatus(s);
            c.refreshPermissions();
        };
    };
    // The rows that need the same text with a relaunch build it from this one: the last five
    // characters, "false", are cut off and "true" is added.
    const std::string allGood = "screenRecording true accessibility true captureFailed false needsRelaunch false";
    const std::string wayland = "This is a Wayland session: capturing its screen needs GNOME's screen-cast service "
                                "(mutter) on the session bus, and there is none.";
    auto setProblem = [](bool sr, std::optional<std::string> problem) {
        return [sr, problem](ControllerRig& r, HelperController& c) {
            r.probe->sr = sr;
            r.probe->problem = problem;
            c.refreshPermissions();
        };
    };
    // The window comes forward when something is lacking at launch, is taken away or stops
    // working. It stays back when a permission is granted, when nothing changed and when the user
    // has just opened the pane. A screen permission that comes while the helper runs asks for a
    // relaunch until a status record shows the screen being captured.
    const Scenario scenarios[] = {
        {"nothing granted at launch",
         false,
         false,
         {{"launch", refresh, {"at launch: screenRecording false accessibility false captureFailed false needsRelaunch false"}, true, false},
          {"unchanged", refresh, {}, false, false},
          {"granted while running", setSR(true),
           {"changed: screenRecording true accessibility false captureFailed false needsRelaunch true"}, false, true}}},
        {"all granted, capture fails, then works",
         true,
         true,
         {{"launch", status("screen"), {"at launch: " + allGood}, false, false},
          {"capture fails", capture(false),
           {"changed: screenRecording true accessibility true captureFailed true needsRelaunch true"}, true, true},
          {"fails again", capture(false), {}, false, true},
          {"a later session captures", capture(true), {"changed: " + allGood}, false, false}}},
        {"accessibility revoked",
         true,
         true,
         {{"launch", status("screen"), {"at launch: " + allGood}, false, false},
          {"revoked", setAX(false),
           {"changed: screenRecording true accessibility false captureFailed false needsRelaunch false"}, true, false},
          {"granted again", setAX(true), {"changed: " + allGood}, false, false}}},
        {"granted after launch, capture fails, then a session captures",
         false,
         true,
         {{"launch", refresh, {"at launch: screenRecording false accessibility true captureFailed false needsRelaunch false"}, true, false},
          {"granted while running", setSR(true), {"changed: " + allGood.substr(0, allGood.size() - 5) + "true"}, false, true},
          {"capture fails", capture(false),
           {"changed: screenRecording true accessibility true captureFailed true needsRelaunch true"}, true, true},
          {"capture works, no status record yet", capture(true), {"changed: " + allGood.substr(0, allGood.size() - 5) + "true"},
           false, true},
          {"the status record shows the screen", status("screen"), {"changed: " + allGood}, false, false}}},
        {"a Wayland session without a screen cast, until one comes up",
         false,
         true,
         {{"launch", setProblem(false, wayland),
           {wayland, "at launch: screenRecording false accessibility true captureFailed false needsRelaunch false"}, true,
           false},
          {"said once", refresh, {}, false, false},
          {"the screen cast comes up", setProblem(true, std::nullopt),
           {"changed: " + allGood.substr(0, allGood.size() - 5) + "true"}, false, true}}},
        {"screen pane opened while not granted",
         false,
         true,
         {{"launch", refresh, {"at launch: screenRecording false accessibility true captureFailed false needsRelaunch false"}, true, false},
          {"open settings", [](ControllerRig&, HelperController& c) { c.openScreenRecordingSettings(); },
           {"opening the Screen Recording pane",
            "changed: screenRecording false accessibility true captureFailed false needsRelaunch true"},
           false, true}}},
    };
    for (const auto& scenario : scenarios) {
        ControllerRig rig;
        rig.probe->sr = scenario.sr;
        rig.probe->ax = scenario.ax;
        auto controller = rig.make(onPort(0));
        // startServer() does not refresh the permissions by itself here, so the first step's own
        // action produces the line that begins with "at launch".
        controller->startServer();
        for (const auto& step : scenario.steps) {
            SCOPED_TRACE(std::string(scenario.name) + ": " + step.what);
            rig.permissionLines.clear();
            const int shown = rig.windowsShown;
            // Counted before the step, so that a push made during the step can be told from the
            // earlier ones.
            const std::size_t pushes = rig.servers.back()->permissions.size();
            step.act(rig, *controller);
            EXPECT_EQ(rig.permissionLines, step.logged);
            // 0.49 s and then 0.02 s lead just across the 0.5 s wait. By the end of a step, at
            // 0.51 s, its window request has run, so none carries over into the next step.
            rig.main->advance(0.49);
            EXPECT_EQ(rig.windowsShown, shown) << "never before 0.5 s";
            rig.main->advance(0.02);
            EXPECT_EQ(rig.windowsShown - shown, step.window ? 1 : 0);
            EXPECT_EQ(controller->state().screenRecordingNeedsRelaunch(), step.needsRelaunch);
            if (!step.logged.empty()) {
                ASSERT_GT(rig.servers.back()->permissions.size(), pushes) << "a change is pushed";
            }
            // Holds for silent steps as well: the last flags the server was given are the current
            // ones, whether or not this step pushed any.
            EXPECT_EQ(rig.servers.back()->permissions.back(), controller->state().permissionState());
        }
    }
}

// Through the desktop portal its dialog grants the screen and the input together, at once (no
// relaunch); before it is answered nothing is granted, and a refusal waits for the user's wish to
// be asked again.
TEST(ControllerPermissions, ThroughThePortalTheDialogGrantsBothAndARefusalWaitsForTheUser) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    auto portal = std::make_unique<PortalStandIn>(desktop, std::vector<std::string>{"--refuse"});
    PortalAccess::Options options;
    options.busAddress = desktop.busAddress();
    auto access = std::make_shared<PortalAccess>(options);
    // As both of the probe's answers are yes, the "false" flags at launch can come only from the
    // portal's unanswered dialog.
    ControllerRig rig; // the probe says both would work
    auto services = rig.services();
    services.portal = access;
    auto controller = HelperController::make(services, onPort(0));
    controller->startServer();
    const auto& s = controller->state();
    // Each step acts, refreshes, and then checks the consent, the new log lines, that no relaunch
    // is offered, and that the server holds the current flags.
    const auto step = [&](const char* what, const std::function<void()>& act, PortalAccess::State consent,
                          const std::vector<std::string>& logged) {
        SCOPED_TRACE(what);
        rig.permissionLines.clear();
        act();
        controller->refreshPermissions();
        EXPECT_EQ(s.portalConsent(), consent);
        EXPECT_EQ(rig.permissionLines, logged);
        EXPECT_FALSE(s.screenRecordingNeedsRelaunch());
        EXPECT_EQ(rig.servers.back()->permissions.back(), s.permissionState());
    };
    const std::string none = "screenRecording false accessibility false captureFailed false needsRelaunch false";
    step("launch", [] {}, PortalAccess::State::notAsked, {"at launch: " + none});
    // A refusal changes neither flag, since both were off before, so nothing is logged; only the
    // consent and its explanation change.
    step("refused", [&] { EXPECT_THROW(access->session(), PortalError); }, PortalAccess::State::refused, {});
    EXPECT_NE(s.portalProblem().find("not allowed"), std::string::npos) << s.portalProblem();
    step("not asked again by a capture retry", [&] { EXPECT_THROW(access->session(), PortalError); },
         PortalAccess::State::refused, {});
    // The second session() threw without a second dialog: the portal has been asked once in all. A
    // capture that is retried must not bring the dialog back after a no.
    EXPECT_EQ(portal->count("ask"), 1);
    // The user's own action clears the refusal, so the consent is back at "not asked" and the next
    // session may show the dialog again.
    step("asked again from the window", [&] { controller->openScreenRecordingSettings(); },
         PortalAccess::State::notAsked, {"opening the Screen Recording pane"});
    // Destroyed before the next one is made. A plain assignment would construct the new portal
    // while the old one was still on the same bus.
    portal.reset(); // the user will allow it this time
    portal = std::make_unique<PortalStandIn>(desktop);
    // One answer turns both flags on, and no relaunch is needed, unlike a screen permission that
    // the probe reports while the helper runs.
    step("allowed", [&] { access->session(); }, PortalAccess::State::granted,
         {"changed: screenRecording true accessibility true captureFailed false needsRelaunch false"});
}

// The user stopped sharing on the desktop (GNOME's top bar): Screen Recording and input are off in
// the window and in permissionState, with the line that says how to share again, and no relaunch
// is offered; the window's action or a new pairing shares again.
TEST(ControllerPermissions, TheUsersStopOnTheDesktopHoldsUntilTheUserAsks) {
    ControllerRig rig;
    auto controller = HelperController::make(rig.services(), onPort(0));
    controller->startServer();
    controller->refreshPermissions();
    const auto& s = controller->state();
    const std::string line = "This is a Wayland session: sharing the screen was stopped on the desktop, ...";
    // Puts the probe in the state a stopped share leaves and reports a failed capture, which is
    // how the controller gets to notice it.
    const auto stop = [&] {
        rig.probe->stopped = true;
        rig.probe->sr = rig.probe->ax = false;
        rig.probe->problem = line;
        controller->handleCaptureResult(false);
    };
    struct Case {
        const char* name;
        std::function<void()> ask;
    };
    // Both rows use the same rig, so the second also shows that sharing can be stopped and taken
    // up again more than once.
    for (const Case& c : {Case{"the window's Open Settings", [&] { controller->openScreenRecordingSettings(); }},
                          Case{"a new pairing", [&] { controller->handlePaired("iPad"); }}}) {
        SCOPED_TRACE(c.name);
        stop();
        // Capture has failed, yet no relaunch is offered, unlike a failed capture with the
        // permissions still granted: a new process could not undo what the user stopped.
        EXPECT_EQ(s.permissionState(), (HelperPermissionState{false, false, true, false}));
        EXPECT_EQ(rig.servers.back()->permissions.back(), s.permissionState());
        EXPECT_EQ(s.screenProblem(), line);
        EXPECT_FALSE(s.screenRecordingNeedsRelaunch()) << "no relaunch brings it back";
        // A refresh (the 2-second poll) does not share again by itself.
        controller->refreshPermissions();
        EXPECT_FALSE(s.screenRecordingGranted());
        // The log runs on through both rows, so the new request is counted from here.
        const auto asked = rig.log->count("share again");
        c.ask();
        EXPECT_EQ(rig.log->count("share again"), asked + 1);
        EXPECT_TRUE(s.screenRecordingGranted());
        EXPECT_TRUE(s.accessibilityGranted());
        EXPECT_EQ(s.screenProblem(), std::nullopt);
        EXPECT_TRUE(rig.servers.back()->permissions.back().screenRecording);
        // Clears the failed capture, so the next row starts from a working state.
        controller->handleCaptureResult(true);
    }
}

// A portal that starts after the helper: while none serves, the probe alone decides; once it does,
// nothing is granted before its dialog, and no relaunch is asked for. A portal whose session is a
// screen cast alone grants the screen and says why input cannot be posted.
TEST(ControllerPermissions, APortalIsDecidedAtEachRefreshAndOneWithoutInputSaysSo) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    PortalAccess::Options options;
    options.busAddress = desktop.busAddress();
    auto access = std::make_shared<PortalAccess>(options);
    ControllerRig rig; // the probe says both would work
    rig.probe->sr = false; // nothing captures yet
    auto services = rig.services();
    services.portal = access;
    // Read through the callback at each refresh, so the test can make the portal appear while the
    // controller is running. The local variable is declared first because the callback refers to
    // it.
    bool serving = false;
    services.portalServes = [&serving] { return serving; };
    auto controller = HelperController::make(services, onPort(0));
    controller->startServer();
    const auto& s = controller->state();
    controller->refreshPermissions();
    // No value means that no portal is being served, which is different from a portal that has not
    // been asked yet.
    EXPECT_EQ(s.portalConsent(), std::nullopt);
    // The portal starts; the probe now sees it (capture may try).
    std::optional<PortalStandIn> portal;
    // This portal offers a screen cast and no input, so the two permissions have to part after the
    // dialog.
    portal.emplace(desktop, std::vector<std::string>{"--no-remote-desktop"});
    serving = true;
    rig.probe->sr = true;
    controller->refreshPermissions();
    EXPECT_EQ(s.portalConsent(), PortalAccess::State::notAsked);
    // The probe now says yes, but with a portal serving its consent decides as well, and no
    // session has been opened.
    EXPECT_FALSE(s.screenRecordingGranted()) << "granted before any session";
    EXPECT_FALSE(s.screenRecordingNeedsRelaunch());
    // Opening the session is what gets the consent; the object is kept because the reason why
    // input does not work is read from it below.
    auto session = access->session();
    rig.permissionLines.clear();
    // Refreshed twice on purpose: the reason is to be logged once, when it is first seen, and not
    // at every poll.
    controller->refreshPermissions();
    controller->refreshPermissions();
    ASSERT_FALSE(rig.permissionLines.empty());
    EXPECT_EQ(std::count(rig.permissionLines.begin(), rig.permissionLines.end(), *session->inputProblem()), 1);
    EXPECT_TRUE(s.screenRecordingGranted());
    EXPECT_FALSE(s.screenRecordingNeedsRelaunch());
    // The guidance names accessibility although the dialog was answered with yes, since the screen
    // works and only the input is lacking.
    const auto issue = PortalGuidance::issue(*s.portalConsent(), s.portalProblem(), s.macName);
    ASSERT_TRUE(issue);
    EXPECT_EQ(issue->kind, PermissionPolicy::Kind::accessibility);
    EXPECT_NE(issue->detail.find("input cannot be posted on this desktop"), std::string::npos) << issue->detail;
}

TEST(ControllerNotifications, PairMinutesAreUsedOnlyWhenSane) {
    // Minutes above 0 and up to 1440 are used as given, and anything else falls back to 15. NaN
    // needs its own row because every comparison with it is false: a check that only turned away
    // values outside the range would let it through.
    const std::pair<std::optional<double>, double> cases[] = {
        {2.0, 2},    {std::nullopt, 15}, {0.0, 15},      {-5.0, 15},       {1440.0, 1440},
        {1441.0, 15}, {std::numeric_limits<double>::quiet_NaN(), 15}, {std::numeric_limits<double>::infinity(), 15}};
    for (const auto& [minutes, used] : cases) {
        ControllerRig rig;
        rig.pairedBefore({"Phone"});
        auto controller = rig.make(onPort(0));
        controller->handlePairNotification(minutes);
        const auto& s = controller->state();
        ASSERT_TRUE(s.pairingExpires()) << used;
        // The manual clock has not moved since the call, so the difference is exactly the minutes
        // times 60, with no tolerance needed.
        EXPECT_EQ(std::chrono::duration<double>(*s.pairingExpires() - rig.main->now()).count(), used * 60) << used;
        EXPECT_EQ(rig.windowsShown, 1);
        EXPECT_EQ(s.pairingMessage(), "Enter this code in Quorvantel on your iPhone or iPad.");
    }
}

TEST(ControllerNotifications, OneSelfTestAtATimeAndShow) {
    ControllerRig rig;
    auto controller = rig.make(onPort(0));
    controller->handleSelfTestNotification();
    // The first test has not reported its end, so this request is dropped and not kept for later:
    // the count stays at 1 until a new request is made.
    controller->handleSelfTestNotification();
    EXPECT_EQ(rig.log->count("selfTest"), 1u);
    EXPECT_TRUE(controller->selfTestRunning());
    rig.pendingSelfTest();
    // The end of the self test is taken on the main thread, so the running flag is cleared only by
    // this drain.
    rig.main->drain();
    EXPECT_FALSE(controller->selfTestRunning());
    controller->handleSelfTestNotification();
    EXPECT_EQ(rig.log->count("selfTest"), 2u);
    controller->handleShowNotification();
    EXPECT_EQ(rig.windowsShown, 1);
}

TEST(ControllerPairing, PairingListensOnTheSessionPortPlusOne) {
    struct Case {
        std::uint16_t listening, configured, pairing;
    };
    // The port really bound comes first, and the configured one counts only while that is 0.
    // Without either the result is 0. Port 65535 has no successor in 16 bits, so it gives 0 too,
    // and {65535, 47800} does not fall back to the configured port.
    const Case cases[] = {{0, 47800, 47801}, // before the session listener is ready
                          {50000, 47800, 50001}, {0, 0, 0}, {0, 65535, 0}, {65535, 47800, 0}, {1234, 0, 1235}};
    for (const auto& c : cases)
        EXPECT_EQ(HelperController::pairingPortFor(c.listening, c.configured), c.pairing) << c.listening << " " << c.configured;
}

TEST(ControllerPairing, MessagesCountsAndTheCleanedName) {
    ControllerRig rig;
    rig.pairedBefore({"Phone"});
    auto controller = rig.make(onPort(0));
    const auto& s = controller->state();
    controller->openPairing(std::nullopt, 15, true);
    // Four wrong codes only change the message; pairing stays open so that a slip can be
    // corrected.
    for (int count = 1; count <= 4; ++count) {
        controller->handleFailedAttempt(count);
        EXPECT_EQ(s.pairingMessage(), "Wrong code entered (" + std::to_string(count) + " of 5).");
        EXPECT_TRUE(s.pairingServer());
    }
    // The fifth closes pairing and withdraws the generated code, so guessing cannot go on with the
    // same one.
    controller->handleFailedAttempt(5);
    EXPECT_FALSE(s.pairingServer());
    EXPECT_FALSE(s.pairingCode());
    EXPECT_EQ(s.pairingMessage(), "Too many wrong codes. Click Pair an iPhone or iPad\u2026 for a new code.");

    controller->openPairing(std::nullopt, 15, true);
    // The escape character and the newline are dropped from the name, while the printable "[2J"
    // stays. A newline let through would split the device list, which is one line of the status
    // file.
    controller->handlePaired("Evil\x1b[2J\nPad");
    EXPECT_EQ(s.pairedDevices(), (std::vector<std::string>{"Phone", "Evil[2JPad"}));
    EXPECT_EQ(s.pairingMessage(), "Paired with Evil[2JPad.");
    EXPECT_EQ(rig.defaults->stringList("pairedDevices"), s.pairedDevices());
    EXPECT_FALSE(s.pairingServer()) << "a generated code closes after one pairing";
    // A device that pairs again under a known name adds no second entry, so the list stays at two.
    controller->handlePaired("Phone");
    EXPECT_EQ(s.pairedDevices().size(), 2u) << "each name once";

    // Expiry closes with its own message; a reopened pairing is not closed by the old timer.
    controller->openPairing(std::nullopt, 1, true);
    rig.main->advance(30);
    controller->openPairing(std::nullopt, 1, true);
    rig.main->advance(45);
    EXPECT_TRUE(s.pairingServer()) << "the first window's timer was cancelled";
    rig.main->advance(20);
    EXPECT_FALSE(s.pairingServer());
    EXPECT_EQ(s.pairingMessage(), "Pairing code expired.");
    EXPECT_EQ(fileText(rig.supportFile("pairing-code.txt")), "none (pairing closed)\n");
}

TEST(ControllerPairing, AnUnreadableIdentityIsShownAndNeverSavedOver) {
    ControllerRig rig;
    // A lookup that fails is not the same as a key that is not there: a key may well exist, so
    // none may be made and saved in its place.
    rig.secrets->failLookups(SecretStatus::failed, "the keyring is locked");
    auto controller = rig.make(onPort(0));
    const auto& s = controller->state();
    EXPECT_EQ(s.problem(), "Could not read the pairing key: the keyring is locked");
    controller->start();
    rig.main->drain();
    EXPECT_TRUE(s.listening());
    EXPECT_EQ(s.problem(), "Could not read the pairing key: the keyring is locked") << "still shown once listening";
    // No device is paired, so start() would normally open first-run pairing. It is held back, and
    // the pairing message gives the reason.
    EXPECT_FALSE(s.pairingServer()) << "no key is handed out that the next start would not know";
    EXPECT_EQ(s.pairingMessage(), "Could not read the pairing key: the keyring is locked");

    rig.secrets->failLookups(std::nullopt);
    // The store can be read again, but the controller has not looked since. It still holds the
    // temporary key, so forgetting is refused and neither a new key nor a new server comes of it.
    controller->forgetAllDevices();
    EXPECT_EQ(rig.secrets->lookup(HelperIdentity::account).status, SecretStatus::notFound) << "nothing saved over";
    EXPECT_EQ(s.pairingMessage(), "Could not forget paired devices: Could not read the pairing key: the keyring is locked");
    EXPECT_EQ(rig.servers.size(), 1u);
}

TEST(ControllerPairing, AKeyThatCannotBeReadYetIsTakenOnceItCanWithoutANewKey) {
    struct Case {
        const char* name;
        SecretStatus status;
        const char* problem;
        const char* advice; // what the window says meanwhile
        bool announced;     // the store tells when it changed (a keyring unlocked), else only looking again finds it
    };
    // The rows differ in how the change is noticed: the first store announces it, the second stays
    // silent and has to be asked again. The second has no advice either, so its message ends after
    // the reason.
    const Case cases[] = {
        {"locked", SecretStatus::failed, "the keyring is locked", "Unlock your keyring to let paired devices connect.", true},
        {"slow, silent", SecretStatus::failed, "the keyring holding it does not answer", "", false},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        const HelperIdentity stored = rig.pairedBefore({"Phone"});
        rig.secrets->failLookups(c.status, c.problem, c.advice);
        auto controller = rig.make(onPort(0));
        const auto& s = controller->state();
        controller->start();
        rig.main->drain();
        const std::string shown =
            std::string("Could not read the pairing key: ") + c.problem + (*c.advice ? std::string(". ") + c.advice : "");
        EXPECT_EQ(s.problem(), shown) << c.name;
        EXPECT_EQ(s.pairingMessage(), std::nullopt) << c.name << ": devices were paired, so no pairing was opened";
        // The server needs some identity to run with, so a temporary one is used. It must differ
        // from the stored one, which the controller could not have read.
        EXPECT_NE(s.identity(), stored) << c.name << ": a stand-in meanwhile";
        const HelperIdentity standIn = s.identity();
        EXPECT_EQ(s.pairedDevices(), std::vector<std::string>{"Phone"}) << c.name;

        // Still unreadable for a while: looked up again and again, never saved over.
        for (int i = 0; i < 10; ++i) {
            // Each round is as long as the longest pause between two lookups. Failed lookups may
            // neither restart the server nor make another temporary key.
            rig.main->advance(HelperController::maxKeyRetryDelay);
            rig.main->drain();
        }
        EXPECT_EQ(rig.servers.size(), 1u) << c.name;
        EXPECT_EQ(s.problem(), shown) << c.name;
        EXPECT_EQ(s.identity(), standIn) << c.name << ": the one stand-in, which the running server holds";
        // item() shows what the store holds even while lookups are made to fail, so the test can
        // see that the stored key is untouched.
        ASSERT_TRUE(rig.secrets->item(HelperIdentity::account)) << c.name;
        EXPECT_EQ(HelperIdentity::fromJSON(rig.secrets->item(HelperIdentity::account)->data), stored) << c.name;
        // Taken here and compared at the end, so that taking up the old key is shown to write
        // nothing.
        const int writes = rig.secrets->writes();

        // A change that leaves it unreadable changes nothing.
        rig.secrets->announceChange();
        rig.main->drain();
        EXPECT_EQ(rig.servers.size(), 1u) << c.name;

        // Readable again: taken at once when told, else within one pause; the stand-in's server
        // is replaced and nothing is shown.
        rig.secrets->failLookups(std::nullopt);
        if (c.announced) rig.secrets->announceChange();
        else rig.main->advance(HelperController::maxKeyRetryDelay);
        rig.main->drain();
        EXPECT_EQ(s.identity(), stored) << c.name;
        EXPECT_EQ(s.problem(), std::nullopt) << c.name;
        // The first server was made with the temporary key, which the paired devices do not know;
        // another one has to take over with the stored key, and the first is stopped once.
        ASSERT_EQ(rig.servers.size(), 2u) << c.name;
        EXPECT_EQ(rig.servers[0]->stops, 1) << c.name;
        EXPECT_EQ(s.server(), rig.servers[1]) << c.name;
        EXPECT_TRUE(s.listening()) << c.name;
        EXPECT_EQ(s.pairedDevices(), std::vector<std::string>{"Phone"}) << c.name;
        EXPECT_EQ(rig.secrets->writes(), writes) << c.name << ": no new key";
        // And the lookups stop.
        rig.main->advance(60);
        rig.main->drain();
        EXPECT_EQ(rig.servers.size(), 2u) << c.name;
    }
}

TEST(ControllerPairing, ARefusedKeyFileTheUserRemovesGivesANewKeyAndSaysTheDevicesMustPairAgain) {
    ControllerRig rig;
    const HelperIdentity planted = rig.pairedBefore({"Phone"});
    rig.secrets->failLookups(SecretStatus::failed, "the key file x belongs to another user (uid 4242), so it is not used",
                             "Remove that file to let the helper make a new pairing key.");
    auto controller = rig.make(onPort(0));
    const auto& s = controller->state();
    controller->start();
    rig.main->drain();
    EXPECT_EQ(s.problem(), "Could not read the pairing key: the key file x belongs to another user (uid 4242), so it is "
                           "not used. Remove that file to let the helper make a new pairing key.");
    // A pairing opened now would give the device the temporary key, which is of no use once the
    // real one is settled, so the request opens nothing.
    controller->openPairing(std::nullopt, 15, true);
    EXPECT_FALSE(s.pairingServer()) << "nothing is paired meanwhile";
    // The item that pairedBefore() put in is not among the writes counted here, so 0 means that
    // the controller itself saved nothing.
    EXPECT_EQ(rig.secrets->writes(), 0);

    // The order matters: the key is taken away while lookups still fail, so the first lookup that
    // works finds none and the old key is not picked up in between.
    rig.secrets->remove(HelperIdentity::account);
    rig.secrets->failLookups(std::nullopt);
    rig.main->advance(HelperController::maxKeyRetryDelay);
    rig.main->drain();
    EXPECT_EQ(s.problem(), std::nullopt);
    EXPECT_EQ(s.pairingMessage(), std::nullopt);
    // No key is stored now, so a new one is made and saved. The devices that knew the old key are
    // removed from the list in the state and in the settings alike.
    EXPECT_NE(s.identity().key, planted.key);
    ASSERT_TRUE(rig.secrets->item(HelperIdentity::account));
    EXPECT_EQ(HelperIdentity::fromJSON(rig.secrets->item(HelperIdentity::account)->data), s.identity());
    EXPECT_TRUE(s.pairedDevices().empty()) << "they hold no key of this helper";
    EXPECT_EQ(rig.defaults->stringList("pairedDevices"), std::vector<std::string>{});
    EXPECT_EQ(rig.servers.size(), 2u);
}

TEST(ControllerPairing, ForgettingChecksTheSaveOfTheNewKey) {
    ControllerRig rig;
    rig.presenceAvailable = true;
    rig.pairedBefore({"Phone"});
    auto controller = rig.make(onPort(0));
    controller->start();
    rig.main->drain();
    const auto& s = controller->state();
    const HelperIdentity before = s.identity();
    EXPECT_EQ(s.cloudRelayState(), "connecting");

    // The new key has to be saved before anything is changed. When that fails the old key, the
    // list and the running server all stay, and the user is told why.
    rig.secrets->failWrites(SecretStatus::failed, "disk full");
    controller->forgetAllDevices();
    EXPECT_EQ(s.pairingMessage(), "Could not forget paired devices: disk full");
    EXPECT_EQ(s.identity(), before);
    EXPECT_EQ(s.pairedDevices(), std::vector<std::string>{"Phone"});
    EXPECT_EQ(rig.servers.size(), 1u) << "nothing restarted";

    rig.secrets->failWrites(std::nullopt);
    rig.log->clear();
    controller->forgetAllDevices();
    EXPECT_EQ(s.pairingMessage(), "All devices forgotten. Pair again to connect.");
    // Only the key changes. The helper keeps its ID, while the devices that hold the old key can
    // no longer use it.
    EXPECT_EQ(s.identity().helperID, before.helperID);
    EXPECT_NE(s.identity().key, before.key);
    // Loaded from the store once more, which shows that the key in use is also the one the next
    // launch will find.
    EXPECT_EQ(HelperIdentity::load(*rig.secrets).identity, s.identity());
    EXPECT_TRUE(s.pairedDevices().empty());
    EXPECT_EQ(rig.defaults->stringList("pairedDevices"), std::vector<std::string>{});
    EXPECT_EQ(s.cloudRelayState(), "stopped");
    // The relay goes first, then the old server, and only then is a new server made, so the old
    // key is out of use before the new one goes into service.
    const std::vector<std::string> order = {"presence.stop", "server.stop", "makeServer"};
    auto events = rig.log->events();
    std::vector<std::string> seen;
    for (const auto& e : events)
        if (std::find(order.begin(), order.end(), e) != order.end()) seen.push_back(e);
    EXPECT_EQ(seen, order);
    // The text was "stopped" before this drain: the relay starts again only when the main thread
    // hears that the new server listens.
    rig.main->drain();
    EXPECT_EQ(s.cloudRelayState(), "connecting") << "the relay comes back once the new server listens";
}

TEST(ControllerPairing, AListTheSettingsCannotTakeIsSaidAndSavedOnceTheyCan) {
    // The settings folder cannot be made (a file stands where it should be) when the list of
    // paired devices changes; later it can. The three changes of the list, each as the user sees it.
    const struct {
        const char* name;
        // These rows begin with failed lookups, so that removing the key and announcing the change
        // makes the controller create a new one and clear the list.
        bool newKey; // the key cannot be read at start and is gone once it can be: a new one
        std::function<void(ControllerRig&, HelperController&)> change;
        std::vector<std::string> list;
        std::string unsaved; // the pairing message while the list is not saved, up to the why
        std::optional<std::string> saved;
    } cases[] = {
        {"a pairing", false, [](ControllerRig&, HelperController& c) { c.handlePaired("Tablet"); }, {"Phone", "Tablet"},
         "Paired with Tablet, but it could not be saved: ", "Paired with Tablet."},
        {"forgetting", false, [](ControllerRig&, HelperController& c) { c.forgetAllDevices(); }, {},
         "All devices forgotten. Pair again to connect. The emptied list could not be saved: ",
         "All devices forgotten. Pair again to connect."},
        {"a new key", true,
         [](ControllerRig& rig, HelperController&) {
             rig.secrets->remove(HelperIdentity::account);
             rig.secrets->failLookups(std::nullopt);
             rig.secrets->announceChange();
             rig.main->drain();
         },
         {}, "Devices paired before must pair again, but their list could not be cleared: ", std::nullopt},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        rig.pairedBefore({"Phone"});
        if (c.newKey) rig.secrets->failLookups(SecretStatus::failed, "the keyring is locked");
        auto controller = rig.make(onPort(0));
        const auto& s = controller->state();
        controller->start();
        rig.main->drain();
        const auto folder = rig.defaults->path().parent_path();
        const auto away = folder.string() + ".away";
        // Moved aside and not deleted, so that the same settings can come back later. The plain
        // file in its place makes creating the folder fail with "Not a directory".
        std::filesystem::rename(folder, away);
        std::ofstream(folder) << "a file where the settings folder should be";

        c.change(rig, *controller);
        // The list in memory changes at once even though it could not be saved; the pairing
        // message tells the user about the difference.
        EXPECT_EQ(s.pairedDevices(), c.list) << c.name;
        EXPECT_EQ(s.pairingMessage(), c.unsaved + "cannot create the folder " + folder.string() +
                                          ": Not a directory. The helper keeps trying to save it.")
            << c.name;
        // The first failure and the repeated ones have different texts, so the two counts do not
        // mix: this one stays at 1, and the retries are logged as "still could not save".
        EXPECT_EQ(rig.log->count("console could not save the paired devices: "), 1u) << c.name;

        // Tried again, still in vain: each try further from the last (2, 4, 8, 16 s) and said;
        // nothing else changes; status.txt lists what the helper holds, and that it is not saved.
        const auto shown = s.pairingMessage();
        // Tries fall at 2, 6, 14 and 30 s after the first failure, so 31 s hold exactly four.
        rig.main->advance(31);
        EXPECT_EQ(rig.log->count("console still could not save the paired devices: "), 4u) << c.name;
        EXPECT_EQ(s.pairingMessage(), shown) << c.name;
        // The status file is in the data folder, not in the settings folder that was moved, so it
        // can still be written.
        auto status = lines(fileText(rig.supportFile("status.txt")));
        ASSERT_EQ(status.size(), 8u) << c.name;
        // With no device the label keeps its trailing blank, so the note about saving follows
        // without another one.
        const std::string listed = c.list.empty() ? "paired " : "paired Phone, Tablet";
        EXPECT_EQ(status[6], listed + (c.list.empty() ? "" : " ") + "(this list is not saved: cannot create the folder " +
                                 folder.string() + ": Not a directory)")
            << c.name;
        // Further apart still (32, 64, 128, 256 s), then every five minutes.
        rig.main->advance(1200);
        EXPECT_EQ(rig.log->count("console still could not save the paired devices: "), 4u + 4 + 2) << c.name;

        // The folder takes it again: the list goes in with no further change, and only once.
        std::filesystem::remove(folder);
        std::filesystem::rename(away, folder);
        // One longest pause is enough for the next try to fall within it, whatever part of the
        // current pause has already gone by.
        rig.main->advance(HelperController::maxDevicesRetryDelay);
        // Read through a new object, so the list comes from the file and not from what the
        // controller's settings hold in memory.
        EXPECT_EQ(UserDefaults(rig.defaults->path()).stringList("pairedDevices"), c.list) << c.name;
        EXPECT_EQ(s.pairingMessage(), c.saved) << c.name;
        status = lines(fileText(rig.supportFile("status.txt")));
        ASSERT_EQ(status.size(), 8u) << c.name;
        EXPECT_EQ(status[6], listed) << c.name;
        // With the file gone, any further write would bring it back. Ten seconds without one show
        // that the retries ended with the first success.
        std::filesystem::remove(rig.defaults->path());
        rig.main->advance(10);
        EXPECT_FALSE(std::filesystem::exists(rig.defaults->path())) << c.name << ": written again";
    }
}

TEST(ControllerGuidance, QuitRestoresBigUIThenStopsTheRelayThenTheServer) {
    ControllerRig rig;
    rig.presenceAvailable = true;
    rig.pairedBefore({"Phone"});
    auto controller = rig.make(onPort(0));
    controller->start();
    rig.main->drain();
    rig.log->clear();
    // Big UI is restored while everything is still running. The relay goes before the server, and
    // the program ends last.
    controller->quit();
    rig.main->drain(); // the goodbye's end comes through the main thread
    EXPECT_EQ(rig.log->events(), (std::vector<std::string>{"bigui.restore", "presence.stop", "server.stop", "terminate"}));
    EXPECT_EQ(controller->state().cloudRelayState(), "stopped");
}

// Ending the program waits for the presence client's goodbye to the service, but never longer
// than its bound.
TEST(ControllerGuidance, QuitAndRelaunchEndOnlyOnceThePresenceClientHasClosed) {
    struct Case {
        const char* name;
        bool relaunch;
        bool closes;   // the client reports its close's end
        double endsAt; // seconds after the request
    } cases[] = {
        {"quit, closed", false, true, 0},
        {"quit, no answer", false, false, HelperController::presenceCloseWait},
        {"relaunch, closed", true, true, HelperController::terminateDelay},
        {"relaunch, no answer", true, false, HelperController::presenceCloseWait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.presenceAvailable = true;
        rig.defaults->set("pairedDevices", nlohmann::json::array({"Phone"}));
        std::shared_ptr<FakePresence> presence;
        // Called for each client made. It holds the close back before the controller can stop the
        // client, and keeps a pointer through which the test answers.
        rig.wrapPresence = [&](std::shared_ptr<FakePresence> made) {
            made->holdsClose = true;
            presence = made;
        };
        auto controller = rig.make(onPort(0));
        controller->start();
        rig.main->drain();
        ASSERT_TRUE(presence);
        if (c.relaunch) controller->relaunch();
        else controller->quit();
        rig.main->drain();
        EXPECT_EQ(rig.log->count("presence.stop"), 1u);
        // At this point nothing has answered and no time has passed, so an early end here would
        // cut the goodbye short.
        EXPECT_EQ(rig.log->count("terminate"), 0u) << "not before the goodbye";
        if (c.closes) {
            ASSERT_TRUE(presence->pendingClose);
            presence->pendingClose();
        }
        // Goes to 0.01 s before the expected end and, in the next advance, 0.01 s past it, which
        // pins the moment from both sides.
        if (c.endsAt > 0) {
            rig.main->advance(c.endsAt - 0.01);
            EXPECT_EQ(rig.log->count("terminate"), 0u);
        }
        rig.main->advance(0.02);
        EXPECT_EQ(rig.log->count("terminate"), 1u);
        rig.main->advance(5);
        // In the rows without an answer this is the first one, arriving after the end; in the
        // others it is a second one. Neither may end the program again.
        if (presence->pendingClose) presence->pendingClose(); // a late answer ends nothing twice
        rig.main->drain();
        EXPECT_EQ(rig.log->count("terminate"), 1u);
    }
}

TEST(ControllerGuidance, RelaunchStartsTheNewInstanceThenEnds) {
    ControllerRig rig;
    rig.pairedBefore({"Phone"});
    // With the relay switched off there is no presence client to wait for, so the plain relaunch
    // delay is all that remains to be measured.
    rig.defaults->set("cloudRelay.enabled.v20", false);
    auto controller = rig.make(onPort(0));
    controller->start();
    rig.main->drain();
    rig.log->clear();
    controller->handlePermissionAction(HelperPermissionAction::relaunch);
    // The new process is launched before the server is stopped: if the launch fails, the running
    // helper can simply carry on. The new one gets "--relaunch-wait".
    EXPECT_EQ(without(rig.log->events(), "console"),
              (std::vector<std::string>{"permissions relaunching the helper",
                                        "launch /opt/veltrik/veltrik-helper --relaunch-wait", "server.stop"}));
    EXPECT_EQ(controller->state().cloudRelayState(), "off") << "the setting is off: the text stays";
    // 0.29 s is too early and 0.31 s late enough, which puts the end of this process about 0.3 s
    // after the launch.
    rig.main->advance(0.29);
    EXPECT_EQ(rig.log->count("terminate"), 0u);
    rig.main->advance(0.02);
    EXPECT_EQ(rig.log->count("terminate"), 1u);

    ControllerRig failing;
    // A launch that fails may not cost the user the running helper: the failure is logged, the
    // server is not stopped and the program does not end.
    failing.launchFailure = "No such file or directory";
    auto stays = failing.make(onPort(0));
    stays->startServer();
    stays->relaunch();
    EXPECT_EQ(failing.permissionLines,
              (std::vector<std::string>{"relaunching the helper", "relaunch failed: No such file or directory"}));
    failing.main->advance(1);
    EXPECT_EQ(failing.log->count("terminate"), 0u);
    EXPECT_EQ(failing.servers.back()->stops, 0);
}

TEST(ControllerGuidance, LaunchAtLoginShowsFailuresAndTheRealStatus) {
    ControllerRig rig;
    auto controller = rig.make(onPort(0));
    const auto& s = controller->state();
    controller->setLaunchAtLogin(true);
    EXPECT_TRUE(s.launchAtLogin());
    EXPECT_FALSE(s.problem());
    // From here the system accepts the request without an error, yet the item stays off. The state
    // has to show what enabled() says, not what was asked for.
    rig.loginItem->needsApproval = true;
    controller->setLaunchAtLogin(false);
    controller->setLaunchAtLogin(true);
    EXPECT_FALSE(s.launchAtLogin()) << "the toggle snaps back";
    // Here the request itself fails, and its text appears as the problem with the name of the
    // setting in front.
    rig.loginItem->failure = "Permission denied";
    controller->setLaunchAtLogin(true);
    EXPECT_EQ(s.problem(), "Launch at login: Permission denied");

    // The permission actions forwarded by a session.
    rig.log->clear();
    // A request coming from a connected device does the same as the button in the window: the
    // prompt first, then the settings pane, and then the window is brought forward.
    controller->handlePermissionAction(HelperPermissionAction::openAccessibility);
    EXPECT_EQ(without(rig.log->events(), "console"),
              (std::vector<std::string>{"prompt accessibility", "permissions opening the Accessibility pane",
                                        "open settings://privacy/accessibility", "showWindow"}));
}

TEST(ControllerCloudRelay, StatesAndTheRegistrationFlag) {
    ControllerRig rig;
    rig.presenceAvailable = true;
    rig.pairedBefore({"Phone"});
    auto controller = rig.make(onPort(0));
    controller->start();
    rig.main->drain();
    const auto& s = controller->state();
    // Nothing in the settings says that this key's rid was registered, so the client is asked to
    // register.
    EXPECT_TRUE(rig.log->contains("makePresence register"));
    const std::string rid = RelayKeys(s.identity().key).rid();
    EXPECT_EQ(rig.lastRid, rid);
    // The log shows just the first eight characters of the rid, followed by an ellipsis.
    EXPECT_TRUE(rig.log->contains("console cloud relay: starting (rid " + rid.substr(0, 8) + "\u2026)"));
    auto presence = s.presence();
    ASSERT_TRUE(presence);
    // The wait is shown in whole seconds, so 2.4 reads "2 s".
    const std::pair<MacPresenceClient::State, std::string> states[] = {
        {MacPresenceClient::State::connecting(), "connecting"},
        {MacPresenceClient::State::waiting(4), "reconnecting in 4 s"},
        {MacPresenceClient::State::waiting(2.4), "reconnecting in 2 s"},
        {MacPresenceClient::State::online(), "online"},
        {MacPresenceClient::State::stopped(), "stopped"}};
    for (const auto& [state, text] : states) {
        // The state is reported from another thread, as a network client would do it. join() makes
        // sure it has been posted, and the drain then applies it.
        std::thread([&] { presence->onState(state); }).join();
        rig.main->drain();
        EXPECT_EQ(s.cloudRelayState(), text);
    }
    // Remembered under the rid, which comes from the key: a new key has a new rid and so registers
    // again.
    EXPECT_EQ(rig.defaults->boolean("relayRegistered." + rid), true);
    // An offer goes to the session server straight away, without a drain.
    presence->onOffer(RelaySessionOffer{"S1", "t", {}});
    EXPECT_TRUE(rig.log->contains("server.bridge S1"));

    controller->startCloudRelay(rig.servers.back());
    // contains() compares the whole event, so this is the second start without the "register" part
    // and not the first one.
    EXPECT_TRUE(rig.log->contains("makePresence")) << "registered once: no second registration";
    EXPECT_EQ(rig.log->count("makePresence register"), 1u);
}

TEST(ControllerStatusFile, VariantsOfEachFilledInLine) {
    struct Case {
        const char* what;
        std::function<void(ControllerRig&, HelperController&)> act;
        std::size_t line;
        std::string expected;
    };
    auto client = [](std::optional<std::string> name, double fps, std::optional<double> rtt) {
        // Captured by value, because the returned function runs after this call has ended.
        return [=](ControllerRig& rig, HelperController&) {
            HelperServer::Status status;
            status.clientName = name;
            status.fps = fps;
            status.bitrate = 2'500'000;
            status.capture = "synthetic";
            status.codec = "HEVC";
            status.videoSize = "1280x720";
            status.link = "remote";
            status.rttMs = rtt;
            rig.servers.back()->callbacks.onStatus(status);
        };
    };
    // Each row changes one thing and looks at one line by its index, so a failure points to the
    // part of the text that is wrong.
    const Case cases[] = {
        {"relay port before the relay problem",
         [](ControllerRig& rig, HelperController&) {
             rig.servers.back()->relayPort = 47802;
             rig.servers.back()->relayProblemText = "bind failed";
         },
         1, "listening true port 47800 (all interfaces) relay 47802 relayProblem bind failed"},
        {"relay port alone",
         [](ControllerRig& rig, HelperController&) { rig.servers.back()->relayPort = 47802; }, 1,
         "listening true port 47800 (all interfaces) relay 47802"},
        {"tailscale address only",
         [](ControllerRig&, HelperController& c) { c.applyTailscale(TailscaleInfo{"100.101.102.103", std::nullopt, std::nullopt}); },
         2, "tailscale 100.101.102.103 name none state unknown"},
        {"tailscale in full",
         [](ControllerRig&, HelperController& c) { c.applyTailscale(TailscaleInfo{"100.64.0.1", "mac.tail.ts.net", "Running"}); },
         2, "tailscale 100.64.0.1 name mac.tail.ts.net state Running"},
        {"no client: neither link nor rtt", client(std::nullopt, 0, 8.0), 4,
         "client none capture synthetic HEVC 1280x720 fps 0.0 bitrate 2500000"},
        {"fps to one decimal, rtt to none", client("Pad", 29.95, 12.6), 4,
         "client Pad capture synthetic HEVC 1280x720 fps 29.9 bitrate 2500000 link remote rtt 13ms"},
        {"rtt below one", client("Pad", 60, 0.4), 4,
         "client Pad capture synthetic HEVC 1280x720 fps 60.0 bitrate 2500000 link remote rtt 0ms"},
        {"no paired device: nothing after the blank", [](ControllerRig&, HelperController&) {}, 6, "paired "},
        {"one paired device",
         [](ControllerRig&, HelperController& c) { c.handlePaired("Ann's iPad"); }, 6, "paired Ann's iPad"},
        {"cloud relay text", [](ControllerRig&, HelperController& c) { c.handlePresenceState("reconnecting in 4 s"); }, 7,
         "cloudRelay reconnecting in 4 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ControllerRig rig;
        // The bound port is fixed so that the listening line has a known text.
        rig.boundPort = 47800;
        HelperOptions options;
        options.pairCode = "123456"; // keeps the paired-devices list empty at start
        auto controller = rig.make(options);
        controller->start();
        rig.main->drain();
        c.act(rig, *controller);
        rig.main->drain();
        // Written on request, so the text does not depend on the status timer having run since the
        // change.
        controller->writeStatusFile();
        const auto got = lines(fileText(rig.supportFile("status.txt")));
        ASSERT_EQ(got.size(), 8u);
        EXPECT_EQ(got[c.line], c.expected);
        // The last line is ended as well, so tools that read by lines get all eight.
        EXPECT_EQ(fileText(rig.supportFile("status.txt")).back(), '\n');
    }
}

TEST(ControllerPairing, AGivenCodeOpensWithoutExpiryAndStaysOpen) {
    ControllerRig rig;
    HelperOptions options;
    options.port = 0;
    options.pairCode = "004711";
    auto controller = rig.make(options);
    controller->start();
    rig.main->drain();
    const auto& s = controller->state();
    // The code is kept as text, so its leading zeros survive.
    EXPECT_EQ(s.pairingCode(), "004711") << "no paired device, yet the given code is used";
    EXPECT_FALSE(s.pairingExpires());
    EXPECT_FALSE(s.pairingExpiry());
    rig.main->advance(1);
    EXPECT_EQ(rig.windowsShown, 0) << "all granted and a given code: nothing brought forward";

    // With a given code wrong attempts do not close pairing, not even at five or beyond; the
    // message only goes on counting, up to "7 of 5".
    const std::pair<std::int64_t, const char*> wrong[] = {
        {4, "Wrong code entered (4 of 5)."}, {5, "Wrong code entered (5 of 5)."}, {7, "Wrong code entered (7 of 5)."}};
    for (const auto& [count, text] : wrong) {
        controller->handleFailedAttempt(count);
        EXPECT_EQ(s.pairingMessage(), text);
        EXPECT_TRUE(s.pairingServer()) << count;
    }
    // Two devices pair in a row with the same code. A generated code would have closed after the
    // first.
    controller->handlePaired("Ann's iPad");
    controller->handlePaired("Bob");
    EXPECT_EQ(s.pairingMessage(), "Paired with Bob.");
    EXPECT_EQ(s.pairingCode(), "004711") << "further devices may pair with the same code";
    EXPECT_EQ(rig.defaults->stringList("pairedDevices"), (std::vector<std::string>{"Ann's iPad", "Bob"}));
    EXPECT_EQ(fileText(rig.supportFile("pairing-code.txt")), "004711\nno expiry (test mode)\n");
    EXPECT_EQ(lines(controller->statusText())[5], "pairing 004711");
}

TEST(ControllerPairing, AListenerThatCannotStartKeepsTheServerAndTheFile) {
    // Hold the port the pairing listener asks for (the session port + 1).
    const int held = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in6 address{};
    // The port is left at 0, so the system picks a free one, and getsockname() then tells which. A
    // fixed number could already be in use on the machine running the test.
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t taken = ntohs(address.sin6_port);

    ControllerRig rig;
    rig.pairedBefore({"Phone"});
    // One below the held port. The session server was never started, so the configured port
    // counts, and the pairing listener asks for exactly the port that is taken.
    auto controller = rig.make(onPort(std::uint16_t(taken - 1)));
    controller->openPairing(std::nullopt, 15, true);
    // The listener's failure arrives through the main thread. The held socket is closed only after
    // this drain, so the port cannot become free too early.
    rig.main->drain();
    ::close(held);
    const auto& s = controller->state();
    ASSERT_TRUE(s.pairingMessage());
    EXPECT_EQ(s.pairingMessage()->rfind("Could not open pairing: ", 0), 0u) << *s.pairingMessage();
    EXPECT_GT(s.pairingMessage()->size(), std::string("Could not open pairing: ").size());
    // The code leaves the state at once, so the window does not offer one that nobody can use,
    // while the pairing server and its expiry stay until pairing is closed.
    EXPECT_FALSE(s.pairingCode());
    EXPECT_TRUE(s.pairingServer());
    EXPECT_TRUE(s.pairingExpires());
    EXPECT_TRUE(std::regex_match(fileText(rig.supportFile("pairing-code.txt")), std::regex(R"(\d{6}\nexpires .+\n)")))
        << "the file shows the code until pairing is next closed";
    controller->stopPairing(false);
    EXPECT_EQ(fileText(rig.supportFile("pairing-code.txt")), "none (pairing closed)\n");
}

TEST(ControllerGuidance, TheScreenRecordingPaneAndRepeatedCaptureResults) {
    ControllerRig rig;
    rig.probe->sr = false;
    auto controller = rig.make(onPort(0));
    controller->startServer();
    controller->refreshPermissions();
    rig.main->drain();
    // What launch logged is dropped here, so the two checks below see only their own step.
    rig.log->clear();

    // Capture had not been marked as failed, so the good news changes nothing: no log line, no
    // push to the server and no window.
    controller->handleCaptureResult(true);
    EXPECT_TRUE(rig.log->events().empty()) << "capture working repeats the state: nothing happens";

    // The permission is still off afterwards, but having opened the pane is enough to offer a
    // relaunch, since a grant made there may need one. The change is pushed to the server before
    // the window comes forward.
    controller->handlePermissionAction(HelperPermissionAction::openScreenRecording);
    EXPECT_EQ(without(rig.log->events(), "console"),
              (std::vector<std::string>{
                  "prompt screenRecording", "permissions opening the Screen Recording pane",
                  "open settings://privacy/screen-recording",
                  "permissions changed: screenRecording false accessibility true captureFailed false needsRelaunch true",
                  "server.setPermissions", "showWindow"}));
    EXPECT_TRUE(controller->state().openedScreenPane());
}

TEST(ControllerCloudRelay, WithoutARendezvousServiceItStaysOffAndSaysSoOnce) {
    ControllerRig rig; // its presence factory gives nothing, as with no URL built in
    rig.pairedBefore({"Phone"});
    auto controller = rig.make(onPort(0));
    controller->start();
    rig.main->drain();
    const auto& s = controller->state();
    EXPECT_EQ(s.cloudRelayState(), "off");
    EXPECT_EQ(rig.log->count("console cloud relay: not configured"), 1u);
    EXPECT_FALSE(s.presence());
    // A new key restarts the server and asks again: still off, and no second line.
    controller->forgetAllDevices();
    rig.main->drain();
    EXPECT_EQ(rig.log->count("makePresence"), 2u);
    EXPECT_EQ(s.cloudRelayState(), "off");
    EXPECT_EQ(rig.log->count("console cloud relay: not configured"), 1u);
    // No client was ever running, so quitting leaves the text at "off" and does not turn it into
    // "stopped".
    controller->quit();
    EXPECT_EQ(s.cloudRelayState(), "off");
}

TEST(ControllerStart, ANewKeyListsNoDeviceOfTheOldOne) {
    // The devices named in the settings hold a key the store no longer has: each case loses it.
    const struct {
        const char* name;
        std::function<void(ControllerRig&)> prepare;
        bool listed;
    } cases[] = {
        {"key found", [](ControllerRig& rig) { rig.pairedBefore({"Phone"}); }, true},
        {"key gone",
         [](ControllerRig& rig) {
             rig.pairedBefore({"Phone"});
             rig.secrets->remove(HelperIdentity::account);
         },
         false},
        {"key gone and the new one unsaved",
         [](ControllerRig& rig) {
             rig.defaults->set("pairedDevices", std::vector<std::string>{"Phone"});
             rig.secrets->failWrites(SecretStatus::failed, "disk full");
         },
         false},
        {"key unreadable (a locked keyring)",
         [](ControllerRig& rig) {
             rig.pairedBefore({"Phone"});
             rig.secrets->failLookups(SecretStatus::failed, "the keyring is locked");
         },
         true},
    };
    for (const auto& c : cases) {
        ControllerRig rig;
        c.prepare(rig);
        auto controller = rig.make(onPort(0));
        // Checked right after make(), without start(): the list is settled while the controller is
        // built, in the state and in the settings alike.
        const std::vector<std::string> expected = c.listed ? std::vector<std::string>{"Phone"} : std::vector<std::string>{};
        EXPECT_EQ(controller->state().pairedDevices(), expected) << c.name;
        EXPECT_EQ(rig.defaults->stringList("pairedDevices"), expected) << c.name;
    }
}

TEST(ControllerSettings, AnOutsideChangeIsSeenByTheNextServerStartAndKeptThroughEveryWrite) {
    ControllerRig rig;
    rig.presenceAvailable = true;
    rig.pairedBefore({"Phone"});
    auto controller = rig.make(onPort(0));
    controller->start();
    rig.main->drain();
    EXPECT_EQ(controller->state().cloudRelayState(), "connecting");
    ASSERT_EQ(rig.log->count("makePresence"), 1u);

    // The user turns the cloud relay off and sets the overview command while the helper runs.
    auto edited = nlohmann::json::parse(fileText(rig.defaults->path()));
    edited["cloudRelay.enabled.v20"] = false;
    edited["overviewCommand"] = {"rofi", "-show", "window"};
    // The temporary stream is closed at the end of this statement, so the new text is in the file
    // before the helper writes next.
    std::ofstream(rig.defaults->path(), std::ios::trunc) << edited.dump(4);

    // Every write the helper makes keeps both: a pairing, the relay's check-in, forgetting.
    controller->handlePaired("Tablet");
    auto presence = controller->state().presence();
    ASSERT_TRUE(presence);
    // Going online stores the registration flag. It is posted from another thread, so the drain
    // has to follow before the file can be judged.
    std::thread([&] { presence->onState(MacPresenceClient::State::online()); }).join();
    rig.main->drain();
    controller->forgetAllDevices();
    rig.main->drain();
    EXPECT_EQ(rig.log->count("makePresence"), 1u) << "the server start after forgetting reads the setting";
    EXPECT_EQ(controller->state().cloudRelayState(), "off");

    const auto stored = nlohmann::json::parse(fileText(rig.defaults->path()));
    // The default given to value() is the opposite of what is expected, so a key that had been
    // lost would fail the test as surely as a wrong value.
    EXPECT_EQ(stored.value("cloudRelay.enabled.v20", true), false) << stored.dump();
    EXPECT_EQ(stored["overviewCommand"], nlohmann::json({"rofi", "-show", "window"})) << stored.dump();
    EXPECT_EQ(stored["pairedDevices"], nlohmann::json::array()) << stored.dump();
    // No client was made after the first, so lastRid still belongs to the old key; its
    // registration entry stays in the settings after the devices are forgotten.
    EXPECT_EQ(stored.value("relayRegistered." + rig.lastRid, false), true) << stored.dump();
}
