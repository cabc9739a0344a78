// The helper as a desktop program and its front ends as processes: on a private session bus,
// with Xvfb and a tray host where they show something.
#include "helper/app/tests/ControllerFakes.hpp"
#include "helper/app/tests/HelperProcess.hpp"

#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperTLS.hpp"
#include "core/wire/HelperMessage.hpp"
#include "helper/app/HelperApplication.hpp"
#include "helper/app/MenuView.hpp"
#include "helper/app/VeltrikHelperApp.hpp"
#include "helper/app/tests/WidgetTesting.hpp"
#include "helper/base/Console.hpp"
#include "platform/x11/XRandRDisplayModes.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/TestDesktop.hpp"
#include "platform/x11/testing/XorgDummyServer.hpp"
#include "platform/x11/testing/XvfbServer.hpp"
#include "relay/testing/FakeRendezvousService.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <future>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

const std::string noAnswer = "No answer from Quorvantel Helper (is it running?)\n";
const std::string launching = "Quorvantel Helper is not running; launching it\u2026\n";
const std::regex selfTestAnswer("screen capture OK: [0-9]+ frames in 4 s \\([0-9]+\\.[0-9] fps; a still screen sends "
                                "few frames\\) at [0-9]+x[0-9]+\npreflight screenRecording (true|false) accessibility "
                                "(true|false)\n");

// The helper's window as the X server sees it: "viewable", "hidden", or empty when it has none.
std::string windowState(const HelperProcess& p) {
    const auto x = XcbConnection::open(p.display);
    xcb_connection_t* c = x->get();
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, x->root()), nullptr);
    if (!tree) return {};
    std::string state;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && state.empty(); ++i) {
        auto* name = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        if (!name) continue;
        const std::string title(static_cast<const char*>(xcb_get_property_value(name)),
                                std::size_t(xcb_get_property_value_length(name)));
        std::free(name);
        if (title != "Quorvantel Helper") continue;
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        if (!attributes) continue;
        state = attributes->map_state == XCB_MAP_STATE_VIEWABLE ? "viewable" : "hidden";
        std::free(attributes);
    }
    std::free(tree);
    return state;
}

// Whether a tray host has taken the screen's system-tray selection.
bool trayReady(const std::string& display) {
    const auto x = XcbConnection::open(display);
    xcb_connection_t* c = x->get();
    const std::string name = "_NET_SYSTEM_TRAY_S0";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.c_str()), nullptr);
    if (!atom) return false;
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    std::free(atom);
    const bool ready = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return ready;
}

Child startTray(const HelperProcess& p) {
    Child tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"},
               {"DISPLAY=" + p.display}, {}, (p.tmp.path() / "trayer.log").string());
    for (int i = 0; i < 400 && !trayReady(p.display); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return tray;
}


// Reading back what the window manager and the tray did, on a connection of the test's own.
struct XReadBack {
    std::unique_ptr<XcbConnection> x;
    explicit XReadBack(const std::string& display) : x(XcbConnection::open(display)) {}

    xcb_atom_t atom(const std::string& name) const {
        auto* reply = xcb_intern_atom_reply(x->get(), xcb_intern_atom(x->get(), 0, std::uint16_t(name.size()), name.c_str()), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    std::string text(xcb_window_t window, xcb_atom_t property) const {
        auto* reply = xcb_get_property_reply(
            x->get(), xcb_get_property(x->get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
        if (!reply) return {};
        std::string value(static_cast<const char*>(xcb_get_property_value(reply)), std::size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
        return value;
    }
    std::vector<std::uint32_t> words(xcb_window_t window, xcb_atom_t property) const {
        auto* reply = xcb_get_property_reply(
            x->get(), xcb_get_property(x->get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        std::vector<std::uint32_t> out;
        if (reply && reply->format == 32) {
            const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            out.assign(v, v + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return out;
    }
    // The class part of WM_CLASS ("instance\0class\0").
    std::string windowClass(xcb_window_t window) const {
        const auto value = text(window, XCB_ATOM_WM_CLASS);
        const auto split = value.find('\0');
        return split == std::string::npos ? std::string() : std::string(value.c_str() + split + 1);
    }
    std::vector<xcb_window_t> children(xcb_window_t window) const {
        auto* tree = xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), window), nullptr);
        if (!tree) return {};
        const xcb_window_t* first = xcb_query_tree_children(tree);
        std::vector<xcb_window_t> out(first, first + xcb_query_tree_children_length(tree));
        std::free(tree);
        return out;
    }
    bool viewable(xcb_window_t window) const {
        auto* attributes = xcb_get_window_attributes_reply(x->get(), xcb_get_window_attributes(x->get(), window), nullptr);
        const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return shown;
    }
    // The helper's icon docked in the tray: a viewable window of the helper's class inside a
    // window of the tray host's class.
    bool iconDocked(xcb_window_t under, bool inTray = false) const {
        for (const xcb_window_t child : children(under)) {
            const auto kind = windowClass(child);
            if (inTray && kind == "veltrik-helper" && viewable(child)) return true;
            if (iconDocked(child, inTray || kind == "trayer")) return true;
        }
        return false;
    }
    // The managed window titled "Quorvantel Helper", or none.
    xcb_window_t helperWindow() const {
        for (const auto window : words(x->root(), atom("_NET_CLIENT_LIST")))
            if (text(window, atom("_NET_WM_NAME")) == "Quorvantel Helper") return window;
        return XCB_WINDOW_NONE;
    }
    // As the window manager does for the title bar's close button.
    void askToClose(xcb_window_t window) const {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(x->get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(x->get());
    }
    bool minimised(xcb_window_t window) const {
        constexpr std::uint32_t iconicState = 3;
        const auto wmState = words(window, atom("WM_STATE"));
        const auto netState = words(window, atom("_NET_WM_STATE"));
        return !wmState.empty() && wmState[0] == iconicState &&
               std::find(netState.begin(), netState.end(), atom("_NET_WM_STATE_HIDDEN")) != netState.end();
    }
};

bool desktopToolsPresent() { return test::programExists("dbus-daemon") && test::programExists("Xvfb"); }

void endProcess(long pid) {
    if (pid <= 0) return;
    ::kill(pid_t(pid), SIGTERM);
    for (int i = 0; i < 200 && std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Pairs as the controller "Ann's iPad", retrying while the pairing listener is not up yet; other
// pairing errors are thrown.
std::optional<HelperPairingResult> pairAsAnn(std::uint16_t sessionPort, const std::string& code) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            return HelperPairingClient::pair("127.0.0.1", sessionPort + 1, code, "client", "Ann's iPad", 15);
        } catch (const HelperPairingError& error) {
            if (!std::holds_alternative<HelperPairingError::Connection>(error.value())) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return std::nullopt;
}

// A session of "Ann's iPad" with the paired key: its hello, then `more`.
struct AnnsSession {
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.client");
    std::shared_ptr<HelperConnection> connection;

    AnnsSession(std::uint16_t port, const HelperPairingResult& paired, std::vector<HelperMessage> more = {}) {
        connection = HelperConnection::make(
            "127.0.0.1", port,
            HelperTLS::parameters(HelperPairing::sessionPSK(paired.key), HelperProtocol::sessionIdentity), queue);
        connection->onReady = [weak = std::weak_ptr<HelperConnection>(connection), more = std::move(more)] {
            auto c = weak.lock();
            if (!c) return;
            c->send(HelperMessage{HelperMessage::ClientHello{HelperClientHello{6, "Ann's iPad", {HelperVideoCodec::h264}, 640, 480}}});
            for (const auto& message : more) c->send(message);
        };
        connection->onMessage = [](const HelperMessage&) {};
        connection->onClose = [](const std::optional<NetworkError>&) {};
        connection->start();
    }
    ~AnnsSession() {
        connection->cancel();
        queue->stop();
    }
};

ProgramResult runHelper(const HelperProcess& p, std::vector<std::string> arguments, int seconds = 60) {
    arguments.insert(arguments.begin(), helperExecutable());
    return runProgram(arguments, p.programEnvironment(), std::chrono::seconds(seconds));
}

// The rig's fakes in place of the platform's, leaving the program's own face and bus.
void useRigFakes(ControllerServices& s, const ControllerServices& fakes) {
    s.bigUI = fakes.bigUI;
    s.permissions = fakes.permissions;
    s.loginItem = fakes.loginItem;
    s.defaults = fakes.defaults;
    s.secrets = fakes.secrets;
    s.makeServer = fakes.makeServer;
}

} // namespace

TEST(DesktopHelper, ShowsTheWindowWithACodeThenASecondLaunchShowsItAgain) {
    if (!desktopToolsPresent()) GTEST_SKIP() << "needs dbus-daemon and Xvfb";
    XvfbServer xvfb(1280, 800);
    HelperProcess p;
    p.display = xvfb.display();
    ASSERT_TRUE(p.bus.ready());
    // A tray host, when there is one; without it the window shows at once.
    Child tray;
    if (test::programExists("trayer")) tray = startTray(p);
    p.start();
    ASSERT_TRUE(p.waitFor([&] { return p.owner() != 0; })) << p.log();
    // Nothing paired: pairing opens and the window comes forward 0.5 s later.
    ASSERT_TRUE(p.waitFor([&] { return hasCode(readFile(p.supportFile("pairing-code.txt"))); })) << p.log();
    EXPECT_TRUE(p.waitFor([&] { return windowState(p) == "viewable"; })) << windowState(p) << p.log();

    const auto second = runHelper(p, {"--port", std::to_string(p.port)}, 30);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("The helper is already running."), std::string::npos) << second.err;
    EXPECT_TRUE(p.helper.running());
}

// The tray host comes up after the helper, as it often does at login. Until then the window is
// the only way back, so closing it minimises it; once the tray is there the icon docks in it.
TEST(DesktopHelper, TheIconDocksInATrayThatStartsLaterAndClosingWithoutATrayMinimises) {
    if (!desktopToolsPresent() || !test::programExists("trayer") || !test::programExists("openbox"))
        GTEST_SKIP() << "needs dbus-daemon, Xvfb, openbox and trayer";
    XvfbServer xvfb(1280, 800);
    TestDesktop desktop(xvfb);
    HelperProcess p;
    p.display = xvfb.display();
    ASSERT_TRUE(p.bus.ready());
    XReadBack x(p.display);
    p.start();
    const auto started = std::chrono::steady_clock::now();
    // Nothing paired: pairing opens and the window comes forward.
    xcb_window_t window = XCB_WINDOW_NONE;
    ASSERT_TRUE(p.waitFor([&] { return (window = x.helperWindow()) != XCB_WINDOW_NONE && x.viewable(window); })) << p.log();

    x.askToClose(window);
    EXPECT_TRUE(p.waitFor([&] { return x.minimised(window); })) << p.log();
    EXPECT_EQ(x.helperWindow(), window);
    EXPECT_TRUE(p.helper.running());
    EXPECT_FALSE(x.iconDocked(x.x->root()));

    std::this_thread::sleep_until(started + std::chrono::seconds(5));
    Child tray = startTray(p);
    ASSERT_TRUE(trayReady(p.display));
    EXPECT_TRUE(p.waitFor([&] { return x.iconDocked(x.x->root()); })) << p.log();
    EXPECT_TRUE(p.helper.running());
}

TEST(DesktopHelper, ReopenShowsTheWindowLeftHiddenInTheTray) {
    if (!desktopToolsPresent() || !test::programExists("trayer")) GTEST_SKIP() << "needs a tray host";
    XvfbServer xvfb(1280, 800);
    HelperProcess p;
    p.display = xvfb.display();
    ASSERT_TRUE(p.bus.ready());
    Child tray = startTray(p);
    ASSERT_TRUE(trayReady(p.display));
    // A device is paired already, so nothing brings the window up at start.
    writeText(p.tmp.path() / "config" / "VeltrikHelper" / "defaults.json", R"({"pairedDevices":["Ann's iPad"]})");
    writeText(p.supportFile("helper-identity"),
              R"({"helperID":"6F9619FF-8B86-4011-B42D-00C04FC964FF","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
    p.start();
    ASSERT_TRUE(p.waitFor([&] { return p.owner() != 0; })) << p.log();
    // Started: the first status file is written once the start-up steps have run. (Listening is
    // not needed here, and another test may have taken the port meanwhile.)
    ASSERT_TRUE(p.waitFor([&] { return std::filesystem::exists(p.supportFile("status.txt")); })) << p.log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_NE(windowState(p), "viewable");

    const auto second = runHelper(p, {}, 30);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(p.waitFor([&] { return windowState(p) == "viewable"; }, 10)) << windowState(p) << p.log();
}

TEST(PairCommand, WithTheHelperRunningPrintsTheFileAsItStands) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    HelperProcess p;
    ASSERT_TRUE(p.bus.ready());
    p.start();
    ASSERT_TRUE(p.waitFor([&] { return hasCode(readFile(p.supportFile("pairing-code.txt"))); })) << p.log();
    const auto before = readFile(p.supportFile("pairing-code.txt"));

    const auto result = runHelper(p, {"--pair", "3"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(hasCode(result.out)) << result.out;
    // Nothing before the code, nothing added after it: the file's content, a new code for 3 minutes.
    EXPECT_EQ(result.out, readFile(p.supportFile("pairing-code.txt")));
    EXPECT_NE(result.out, before);
    EXPECT_TRUE(std::regex_match(result.out, std::regex(R"(\d{6}\nexpires \d{1,2}:\d{2} (AM|PM) UTC\n)"))) << result.out;
}

TEST(PairCommand, LaunchesTheHelperWhenItIsNotRunning) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    HelperProcess p;
    ASSERT_TRUE(p.bus.ready());
    ASSERT_EQ(p.owner(), 0);
    const auto result = runHelper(p, {"--pair"});
    const long launched = p.owner();
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.out.rfind(launching, 0), 0u) << result.out;
    const auto code = result.out.substr(launching.size());
    EXPECT_TRUE(hasCode(code)) << result.out;
    EXPECT_EQ(code, readFile(p.supportFile("pairing-code.txt")));
    // The launched helper is this build's executable, on its own, not a child of the front end.
    ASSERT_NE(launched, 0);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(launched) + "/exe", error), helperExecutable());
    endProcess(launched);
}

TEST(PairCommand, NoAnswerWhenTheLaunchedHelperCannotAnswer) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    HelperProcess p;
    ASSERT_TRUE(p.bus.ready());
    // The support folder cannot be made (a file stands in its way), so no helper can answer.
    writeText(p.tmp.path() / "blocked", "");
    auto environment = p.programEnvironment();
    environment["XDG_DATA_HOME"] = (p.tmp.path() / "blocked").string();
    const auto started = std::chrono::steady_clock::now();
    const auto result = runProgram({helperExecutable(), "--pair"}, environment, std::chrono::seconds(60));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, launching + noAnswer);
    // 3 s for the launch and 50 polls of 0.1 s.
    EXPECT_GE(took, 8.0);
    endProcess(p.owner());
}

TEST(SelfTestCommand, TheRunningHelperAnswersAndPairingIsNotRequested) {
    if (!desktopToolsPresent()) GTEST_SKIP() << "needs dbus-daemon and Xvfb";
    XvfbServer xvfb(1280, 720);
    HelperProcess p;
    p.display = xvfb.display();
    ASSERT_TRUE(p.bus.ready());
    p.start();
    ASSERT_TRUE(p.waitFor([&] { return hasCode(readFile(p.supportFile("pairing-code.txt"))); })) << p.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto codeFile = readFile(p.supportFile("pairing-code.txt"));
    const auto codeTime = std::filesystem::last_write_time(p.supportFile("pairing-code.txt"));

    const auto result = runHelper(p, {"--selftest", "--pair", "5"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, selfTestAnswer)) << result.out;
    EXPECT_NE(result.out.find(" at 1280x720\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out, readFile(p.supportFile("selftest.txt")));
    // Only the self-test ran: the pairing code is the one from the start.
    EXPECT_EQ(readFile(p.supportFile("pairing-code.txt")), codeFile);
    EXPECT_EQ(std::filesystem::last_write_time(p.supportFile("pairing-code.txt")), codeTime);
}

TEST(SelfTestCommand, AStaleAnswerAndNoHelperGiveNoAnswer) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    HelperProcess p;
    ASSERT_TRUE(p.bus.ready());
    const auto stale = p.supportFile("selftest.txt");
    writeText(stale, "screen capture OK: 9 frames in 4 s (2.2 fps; a still screen sends few frames) at 8x8\n"
                     "preflight screenRecording true accessibility true\n");
    std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5));
    const auto result = runHelper(p, {"--selftest"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "No self-test answer\n");
    // The self-test never launches a helper.
    EXPECT_EQ(p.owner(), 0);
}

// The running program in this process: a fake Big UI and server, the real Qt application, signal
// path and bus name.
TEST(DesktopHelper, TerminationSignalsRestoreTheDisplayModeFirst) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        KeyringSession bus(false);
        ASSERT_TRUE(bus.ready());
        test::EnvironmentGuard platform("QT_QPA_PLATFORM", "offscreen");
        ControllerRig rig;
        const auto fakes = rig.services();
        HelperApplication::Settings settings;
        settings.face = HelperApplication::Face::desktop;
        settings.adjustServices = [&](ControllerServices& s) {
            useRigFakes(s, fakes);
            s.makePresence = fakes.makePresence;
            s.terminate = [log = rig.log] {
                log->add("terminate");
                QCoreApplication::quit();
            };
            // The signal comes once the program runs; the handler only wakes the main thread.
            QTimer::singleShot(700, [signal] { ::raise(signal); });
        };
        // Port 0: nothing here competes for the well-known ports.
        const std::vector<std::string> arguments{"veltrik-helper", "--port", "0"};
        const int status = HelperApplication::run(arguments, HelperOptions::parse(arguments), settings);
        EXPECT_EQ(status, 0);
        const auto events = rig.log->events();
        const auto at = [&](const std::string& event) {
            return std::find(events.begin(), events.end(), event) - events.begin();
        };
        SCOPED_TRACE(signal);
        ASSERT_LT(at("bigui.restore"), std::ssize(events));
        ASSERT_LT(at("server.stop"), std::ssize(events));
        EXPECT_LT(at("bigui.restore"), at("server.stop"));
        EXPECT_LT(at("server.stop"), at("terminate"));
        EXPECT_EQ(rig.log->count("bigui.restore WITHOUT LOCK"), 0u);
    }
}

// The same signals with the cloud relay checked in at the loopback rendezvous service: the
// program ends only after the service has had its close 1001 "client stop".
TEST(DesktopHelper, TerminationSignalsSayGoodbyeToTheRendezvousService) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        KeyringSession bus(false);
        ASSERT_TRUE(bus.ready());
        test::EnvironmentGuard platform("QT_QPA_PLATFORM", "offscreen");
        test::FakeRendezvousService service;
        ControllerRig rig;
        const auto fakes = rig.services();
        std::size_t closesAtTerminate = 0;
        bool checkedIn = false;
        HelperApplication::Settings settings;
        settings.face = HelperApplication::Face::headless;
        settings.adjustServices = [&](ControllerServices& s) {
            useRigFakes(s, fakes);
            MacPresenceClient::Options options;
            options.trust = RelayTrust::anchors(test::TestPKI::shared().authority().certificatePEM);
            s.makePresence = ControllerServices::rendezvousPresence(
                {service.baseURL(), [] { return std::chrono::system_clock::now(); }}, options);
            s.terminate = [&] {
                closesAtTerminate = service.closes().size();
                QCoreApplication::quit();
            };
            // The signal comes once the client is checked in (its text ping has arrived), or after
            // 20 s regardless.
            auto* poll = new QTimer(QCoreApplication::instance());
            const auto started = std::chrono::steady_clock::now();
            QObject::connect(poll, &QTimer::timeout, [&, poll, signal, started] {
                checkedIn = service.openCheckIns() == 1 && service.texts().size() == 1;
                if (!checkedIn && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) return;
                poll->stop();
                ::raise(signal);
            });
            poll->start(20);
        };
        const std::vector<std::string> arguments{"veltrik-helper", "--port", "0"};
        const int status = HelperApplication::run(arguments, HelperOptions::parse(arguments), settings);
        EXPECT_EQ(status, 0);
        ASSERT_TRUE(checkedIn) << "the presence client never checked in";
        EXPECT_EQ(closesAtTerminate, 1u) << "the program ended before its goodbye";
        ASSERT_EQ(service.closes().size(), 1u);
        EXPECT_EQ(service.closes()[0], (test::FakeRendezvousService::Close{1001, "client stop"}));
    }
}

// End to end on loopback: the code from --pair, the project's pairing client, a session with
// the key it received, and the connected controller in the window and in status.txt.
TEST(DesktopHelper, PairsAndConnectsEndToEnd) {
    if (!desktopToolsPresent()) GTEST_SKIP() << "needs dbus-daemon and Xvfb";
    XvfbServer xvfb(1280, 720);
    HelperProcess p;
    p.display = xvfb.display();
    ASSERT_TRUE(p.bus.ready());
    test::EnvironmentGuard display("DISPLAY", p.display);
    test::EnvironmentGuard home("HOME", p.tmp.path().string());
    test::EnvironmentGuard data("XDG_DATA_HOME", (p.tmp.path() / "data").string());
    test::EnvironmentGuard config("XDG_CONFIG_HOME", (p.tmp.path() / "config").string());

    consoleLogging = true;
    VeltrikHelperApp* face = nullptr;
    std::vector<std::string> menu;
    std::string pairOut, status, failure;
    HelperApplication::Settings settings;
    settings.useTray = false;
    settings.onDesktop = [&](VeltrikHelperApp& app) { face = &app; };
    // The controller side runs beside the program's main thread.
    std::thread controllerSide;
    settings.adjustServices = [&](ControllerServices& services) {
        controllerSide = std::thread([&, mainThread = services.main] {
            // Through the program's own main thread, whose hand-over the sanitizers can follow.
            auto onMain = [&](auto work) {
                std::promise<void> done;
                mainThread->post([&] {
                    work();
                    done.set_value();
                });
                done.get_future().wait();
            };
            auto finish = [&](std::string why) {
                failure = std::move(why);
                mainThread->post([] { QCoreApplication::quit(); });
            };
            if (!p.waitFor([&] { return hasCode(readFile(p.supportFile("pairing-code.txt"))); }))
                return finish("no code at start");
            const auto pair = runProgram({helperExecutable(), "--pair"}, p.programEnvironment(), std::chrono::seconds(60));
            pairOut = pair.out;
            if (pair.status != 0 || !hasCode(pair.out)) return finish("--pair: " + pair.out + pair.err);
            std::optional<HelperPairingResult> paired;
            try {
                paired = pairAsAnn(p.port, pair.out.substr(0, 6));
            } catch (const HelperPairingError& error) {
                return finish(std::string("pairing: ") + error.what());
            }
            if (!paired) {
                // What the window says is shown with the failure.
                onMain([&] {
                    face->showWindow();
                    menu = describe(face->windowMenu());
                });
                return finish("pairing never connected: " + readFile(p.supportFile("pairing-code.txt")));
            }
            AnnsSession session(p.port, *paired);
            onMain([&] { face->showWindow(); });
            const bool seen = p.waitFor([&]() -> bool {
                onMain([&] { menu = describe(face->windowMenu()); });
                status = readFile(p.supportFile("status.txt"));
                const auto lines = veltrik::testing::lines(status);
                return std::find(menu.begin(), menu.end(), "(ipad.landscape) Connected: Ann's iPad (local)") != menu.end() &&
                       lines.size() == 8 && lines[4].rfind("client Ann's iPad capture ", 0) == 0;
            });
            finish(seen ? "" : "never connected");
        });
    };
    const int exit = HelperApplication::run({"veltrik-helper", "--port", std::to_string(p.port)},
                                            HelperOptions::parse({"veltrik-helper", "--port", std::to_string(p.port)}),
                                            settings);
    controllerSide.join();
    EXPECT_EQ(exit, 0);
    EXPECT_EQ(failure, "");
    std::string shown;
    for (const auto& row : menu) shown += row + "\n";
    EXPECT_NE(std::find(menu.begin(), menu.end(), "(ipad.landscape) Connected: Ann's iPad (local)"), menu.end()) << shown;
    EXPECT_NE(std::find(menu.begin(), menu.end(), "Paired: Ann's iPad"), menu.end()) << shown;
    const auto lines = veltrik::testing::lines(status);
    ASSERT_EQ(lines.size(), 8u) << status;
    EXPECT_TRUE(std::regex_match(lines[4], std::regex("client Ann's iPad capture screen H\\.264 [0-9]+\u00D7[0-9]+ fps "
                                                      "[0-9]+\\.[0-9] bitrate [0-9]+ link local")))
        << lines[4];
    EXPECT_TRUE(hasCode(pairOut)) << pairOut;
}

// The real Big UI on a display that can switch modes: a paired controller asks for level 1, and
// SIGTERM puts the recorded mode back before the helper ends.
TEST(DesktopHelper, SigtermAtBigUILevelOneRestoresTheModeOnXorg) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    VELTRIK_XORG_OR_SKIP(xorg);
    XRandRDisplayModes modes(xorg->display());
    auto width = [&]() -> std::int64_t {
        const auto display = modes.mainDisplay();
        const auto mode = display ? modes.currentMode(*display) : std::nullopt;
        return mode ? mode->width : 0;
    };
    ASSERT_EQ(width(), 1920);
    HelperProcess p;
    p.display = xorg->display();
    ASSERT_TRUE(p.bus.ready());
    p.start();
    ASSERT_TRUE(p.waitFor([&] { return hasCode(readFile(p.supportFile("pairing-code.txt"))); })) << p.log();
    const std::string code = readFile(p.supportFile("pairing-code.txt")).substr(0, 6);
    const auto paired = pairAsAnn(p.port, code);
    ASSERT_TRUE(paired);
    AnnsSession session(p.port, *paired, {HelperMessage{HelperMessage::SetBigUI{1}}});
    EXPECT_TRUE(p.waitFor([&] { return width() == 1680; })) << p.log();

    ::kill(p.helper.pid(), SIGTERM);
    EXPECT_EQ(p.helper.wait(), 0);
    // Back before the process ended: nothing restores it afterwards.
    EXPECT_EQ(width(), 1920) << p.log();
}
