// The helper as a desktop program and its front ends as processes: on a private session bus,
// with Xvfb and a tray host where they show something.
#include "helper/app/tests/AnnsSession.hpp"
#include "helper/app/tests/ControllerFakes.hpp"
#include "helper/app/tests/HelperProcess.hpp"
#include "helper/app/tests/PrivateMounts.hpp"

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
#include "helper/control/tests/XorgBigUI.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/x11/XRandRDisplayModes.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/TestDesktop.hpp"
#include "platform/x11/testing/XorgDummyServer.hpp"
#include "platform/x11/testing/XvfbServer.hpp"
#include "relay/testing/FakeRendezvousService.hpp"

#include <QCoreApplication>
#include <QAbstractButton>
#include <QLabel>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <xcb/xcbext.h>

#include <xcb/xtest.h>

#include <csignal>
#include <future>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

const std::string noAnswer = "No answer from Quorvantel Helper (is it running?)\n";
const std::string launching = "Quorvantel Helper is not running; launching it\u2026\n";
// A little more than the front end's slack: a code file older than this is never taken for its answer.
constexpr auto frontEndSlack = std::chrono::milliseconds(600);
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
    // The helper's icon docked in the tray, or none.
    xcb_window_t dockedIcon(xcb_window_t under, bool inTray = false) const {
        for (const xcb_window_t child : children(under)) {
            const auto kind = windowClass(child);
            if (inTray && kind == "veltrik-helper" && viewable(child)) return child;
            if (auto icon = dockedIcon(child, inTray || kind == "trayer")) return icon;
        }
        return XCB_WINDOW_NONE;
    }
    // A window's frame in root coordinates.
    Rect frame(xcb_window_t window) const {
        auto* geometry = xcb_get_geometry_reply(x->get(), xcb_get_geometry(x->get(), window), nullptr);
        auto* at = xcb_translate_coordinates_reply(x->get(), xcb_translate_coordinates(x->get(), window, x->root(), 0, 0), nullptr);
        Rect r;
        if (geometry && at) r = {{double(at->dst_x), double(at->dst_y)}, {double(geometry->width), double(geometry->height)}};
        std::free(geometry);
        std::free(at);
        return r;
    }
    // A click of `button` at the centre of the window, through XTEST as a mouse would.
    void click(xcb_window_t window, std::uint8_t button) const {
        const Rect r = frame(window);
        xcb_connection_t* c = x->get();
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x->root(), std::int16_t(r.center().x),
                            std::int16_t(r.center().y), 0);
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    // The helper's popup: a viewable unmanaged top-level of the helper's class, as wide as the menu.
    xcb_window_t shownPopup() const {
        for (const xcb_window_t child : children(x->root())) {
            if (windowClass(child) != "veltrik-helper" || !viewable(child)) continue;
            auto* attributes = xcb_get_window_attributes_reply(x->get(), xcb_get_window_attributes(x->get(), child), nullptr);
            const bool unmanaged = attributes && attributes->override_redirect;
            std::free(attributes);
            if (unmanaged && frame(child).width() >= 300) return child;
        }
        return XCB_WINDOW_NONE;
    }
    // The first viewable window below the root with this title, depth first.
    xcb_window_t titled(const std::string& title, xcb_window_t under = XCB_WINDOW_NONE) const {
        for (const xcb_window_t child : children(under == XCB_WINDOW_NONE ? x->root() : under)) {
            if (text(child, XCB_ATOM_WM_NAME) == title && viewable(child)) return child;
            if (auto found = titled(title, child)) return found;
        }
        return XCB_WINDOW_NONE;
    }
    // Whether `a` is stacked above `b`: the order of the root's children that hold them (their
    // frames, or themselves when nothing manages them).
    bool above(xcb_window_t a, xcb_window_t b) const {
        const auto topLevel = [&](xcb_window_t w) {
            for (;;) {
                auto* tree = xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), w), nullptr);
                const xcb_window_t parent = tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
                std::free(tree);
                if (parent == x->root() || parent == XCB_WINDOW_NONE) return w;
                w = parent;
            }
        };
        const auto order = children(x->root());
        const auto at = [&](xcb_window_t w) { return std::find(order.begin(), order.end(), topLevel(w)) - order.begin(); };
        return at(a) > at(b);
    }
    // The title of the window with the input focus (or of its nearest titled ancestor).
    std::string focusedTitle() const {
        auto* focus = xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr);
        xcb_window_t window = focus ? focus->focus : xcb_window_t(XCB_WINDOW_NONE);
        std::free(focus);
        while (window != XCB_WINDOW_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && window != x->root()) {
            if (auto title = text(window, XCB_ATOM_WM_NAME); !title.empty()) return title;
            auto* tree = xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), window), nullptr);
            window = tree ? tree->parent : xcb_window_t(XCB_WINDOW_NONE);
            std::free(tree);
        }
        return {};
    }
    bool inTaskBar(xcb_window_t window) const {
        const auto states = words(window, atom("_NET_WM_STATE"));
        const auto listed = words(x->root(), atom("_NET_CLIENT_LIST"));
        return std::find(listed.begin(), listed.end(), window) != listed.end() &&
               std::find(states.begin(), states.end(), atom("_NET_WM_STATE_SKIP_TASKBAR")) == states.end();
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

// Devices paired by an earlier run: "Ann's iPad" in the settings and the key (32 zero bytes) in
// the private key file, so a session opens without pairing first.
HelperPairingResult seedPairedAnn(const HelperProcess& p) {
    writeText(p.tmp.path() / "config" / "VeltrikHelper" / "defaults.json", R"({"pairedDevices":["Ann's iPad"]})");
    const auto file = p.supportFile("helper-identity");
    writeText(file, R"({"helperID":"6F9619FF-8B86-4011-B42D-00C04FC964FF","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    HelperPairingResult paired;
    paired.key = SecretBytes(32, 0);
    return paired;
}

// The program itself in this process, on the display and bus of `p`, with a script run beside its
// main thread as a user and a controller would act.
struct Beside {
    HelperProcess& p;
    std::shared_ptr<MainThread> main;
    VeltrikHelperApp* face = nullptr;
    // The script ended the program itself (it quit): nothing is to end when it returns.
    bool endsItself = false;

    // Runs work on the program's main thread and waits for it; false when it did not run.
    bool onMain(std::function<void()> work, double seconds = 10) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        if (!main->post([work = std::move(work), done] {
                work();
                done->set_value();
            }))
            return false;
        return future.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    }
    std::vector<std::string> windowRows() {
        std::vector<std::string> rows;
        onMain([&] {
            face->showWindow();
            rows = describe(face->windowMenu());
        });
        return rows;
    }
    std::string statusLine(std::size_t index) {
        const auto lines = veltrik::testing::lines(readFile(p.supportFile("status.txt")));
        return index < lines.size() ? lines[index] : std::string();
    }
    // Clicks a control of the window's menu view, as the user would.
    bool click(const char* name) {
        bool found = false;
        onMain([&] {
            face->showWindow();
            if (auto* button = face->windowMenu()->findChild<QAbstractButton*>(name)) {
                found = true;
                button->click();
            }
        });
        return found;
    }
};

// Runs the program with `--port p.port` until the script returns (or the program quits by
// itself); the script's failure text, "" when it passed.
std::string runBeside(HelperProcess& p, HelperApplication::Settings settings, std::function<std::string(Beside&)> script,
                      int* exitStatus = nullptr) {
    test::EnvironmentGuard display("DISPLAY", p.display);
    test::EnvironmentGuard home("HOME", p.tmp.path().string());
    test::EnvironmentGuard data("XDG_DATA_HOME", (p.tmp.path() / "data").string());
    test::EnvironmentGuard config("XDG_CONFIG_HOME", (p.tmp.path() / "config").string());
    consoleLogging = true;
    std::string failure = "the program never started";
    Beside beside{p, nullptr};
    std::thread side;
    const auto onDesktop = settings.onDesktop;
    settings.onDesktop = [&, onDesktop](VeltrikHelperApp& app) {
        if (onDesktop) onDesktop(app);
        beside.face = &app;
        side = std::thread([&] {
            failure = script(beside);
            if (!beside.endsItself) beside.main->post([] { QCoreApplication::quit(); });
        });
    };
    const auto adjust = settings.adjustServices;
    settings.adjustServices = [&, adjust](ControllerServices& services) {
        if (adjust) adjust(services);
        beside.main = services.main;
    };
    const std::vector<std::string> arguments{"veltrik-helper", "--port", std::to_string(p.port)};
    const int status = HelperApplication::run(arguments, HelperOptions::parse(arguments), settings);
    if (side.joinable()) side.join();
    if (exitStatus) *exitStatus = status;
    return failure;
}

bool openboxDeskPresent() {
    return desktopToolsPresent() && test::programExists("openbox") && test::programExists("trayer");
}

// Xvfb managed by openbox, a helper's folders and private bus for it, and a tray host when asked.
struct OpenboxDesk {
    XvfbServer xvfb{1280, 800};
    TestDesktop desktop{xvfb};
    HelperProcess p;
    Child tray;
    explicit OpenboxDesk(bool withTray) {
        p.display = xvfb.display();
        if (withTray) tray = startTray(p);
    }
};

// The helper's desktop with a tray host in it: Xvfb, openbox, trayer and a private bus.
class DesktopHelperWithTray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!openboxDeskPresent()) GTEST_SKIP() << "needs dbus-daemon, Xvfb, openbox and trayer";
        desk = std::make_unique<OpenboxDesk>(true);
        ASSERT_TRUE(desk->p.bus.ready());
        ASSERT_TRUE(trayReady(desk->p.display));
    }
    std::unique_ptr<OpenboxDesk> desk;
};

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

// A private display with no window manager, openbox, twm, or i3 with its bar. (awesome's own bar
// holds a tray, so it is no desk without one.)
struct AnyDesk {
    XvfbServer xvfb{1280, 800};
    std::unique_ptr<TestDesktop> desktop;
    std::unique_ptr<I3Desktop> i3;
    explicit AnyDesk(const std::string& manager) {
        using M = TestDesktop::Manager;
        for (const auto m : {M::openbox, M::twm, M::twmDefault})
            if (manager == TestDesktop::name(m)) desktop = std::make_unique<TestDesktop>(xvfb, m);
        if (manager == "i3") i3 = std::make_unique<I3Desktop>(xvfb.display());
    }
    // Whether the row's window manager is installed; says so when it is not.
    static bool present(const std::string& manager) {
        const bool there = manager == "none" || (manager == "i3" ? I3Desktop::available()
                                                 : test::programExists(manager.substr(0, manager.find(' '))));
        if (!there) std::cout << manager << " is not installed: its row is skipped\n";
        return there;
    }
};

// The controller taps a terminal and types. At its first start the helper's window takes the
// focus; whatever manages the windows (nothing at all included), the tap must move it to the
// terminal, and the helper's window, shown again while the controller works, must not take it
// back. Text that went to the helper's window instead worked its buttons: it reopened pairing and
// ticked "Launch at login".
TEST(DesktopHelper, TextTypedAfterATapArrivesInTheTappedTerminalWhateverManagesTheWindows) {
    if (!desktopToolsPresent() || !test::programExists("xterm")) GTEST_SKIP() << "needs dbus-daemon, Xvfb and xterm";
    for (const std::string manager : {"none", "openbox", "i3", "twm"}) {
        SCOPED_TRACE(manager);
        if (!AnyDesk::present(manager)) continue;
        std::cout << "on " << manager << "\n";
        AnyDesk desk(manager);
        HelperProcess p;
        p.display = desk.xvfb.display();
        ASSERT_TRUE(p.bus.ready());
        const auto typed = p.tmp.path() / "typed.txt";
        Child terminal({"xterm", "-geometry", "60x20+20+100", "-T", "notes", "-e", "sh", "-c", "exec cat > \"$0\"",
                        typed.string()},
                       {"DISPLAY=" + p.display}, {}, (p.tmp.path() / "xterm.log").string());
        XReadBack x(p.display);
        xcb_window_t notes = XCB_WINDOW_NONE;
        ASSERT_TRUE(p.waitFor([&] {
            return (notes = x.titled("notes")) != XCB_WINDOW_NONE && std::filesystem::exists(typed);
        }));

        p.start();
        const auto codeFile = p.supportFile("pairing-code.txt");
        ASSERT_TRUE(p.waitFor([&] { return hasCode(readFile(codeFile)); })) << p.log();
        ASSERT_TRUE(p.waitFor([&] { return x.focusedTitle() == "Quorvantel Helper"; })) << x.focusedTitle();
        const auto paired = pairAsAnn(p.port, readFile(codeFile).substr(0, 6));
        ASSERT_TRUE(paired);
        ASSERT_TRUE(p.waitFor([&] { return !hasCode(readFile(codeFile)); })) << readFile(codeFile);
        const auto pairingClosed = readFile(codeFile);

        AnnsSession session(p.port, *paired);
        ASSERT_TRUE(p.waitFor([&] { return session.hello().has_value(); })) << p.log();
        session.tap(x.frame(notes).center());
        // A window manager focuses on its own time: the text waits for it, as a user would.
        EXPECT_TRUE(p.waitFor([&] { return x.focusedTitle() == "notes"; }, 10)) << x.focusedTitle();
        const std::string first = "hello world\tand more\t \n";
        session.send({HelperInputEvent::Text{first}});
        EXPECT_TRUE(p.waitFor([&] { return readFile(typed) == first; }, 15))
            << "typed: \"" << readFile(typed) << "\", focus in \"" << x.focusedTitle() << "\"";
        EXPECT_FALSE(std::filesystem::exists(p.tmp.path() / "config" / "autostart" / "org.veltrik.helper.desktop"));
        EXPECT_EQ(readFile(codeFile), pairingClosed);

        // --pair brings the window forward (it has, once the code is printed); the focus stays put.
        const auto window = x.titled("Quorvantel Helper");
        if (manager == "openbox") {
            EXPECT_TRUE(x.above(notes, window)) << "the tap raises the terminal";
        }
        std::this_thread::sleep_for(frontEndSlack);
        const auto pair = runHelper(p, {"--pair"});
        EXPECT_TRUE(hasCode(pair.out)) << pair.out << pair.err;
        // (Tiled windows lie side by side: i3 stacks nothing.)
        if (manager != "i3") {
            EXPECT_TRUE(p.waitFor([&] { return x.above(window, notes); }, 5));
        }
        const std::string second = "second line\n";
        session.send({HelperInputEvent::Text{second}});
        EXPECT_TRUE(p.waitFor([&] { return readFile(typed) == first + second; }, 15))
            << "typed: \"" << readFile(typed) << "\", focus in \"" << x.focusedTitle() << "\"";
    }
}

// Whether the X server answers a request on `x` within `seconds` (not while a window manager
// holds it grabbed; a new connection would not even be let in then).
bool serverAnswers(XcbConnection& x, double seconds = 3) {
    xcb_connection_t* c = x.get();
    const auto cookie = xcb_get_input_focus(c);
    xcb_flush(c);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, cookie.sequence, &reply, &error)) {
            std::free(reply);
            std::free(error);
            return reply != nullptr;
        }
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&fd, 1, 50);
    }
    xcb_discard_reply(c, cookie.sequence);
    return false;
}

// Window commands on a terminal the controller tapped, then taps and a drag on its title bar and a
// tap on the desktop. twm with the configuration it comes with (no .twmrc: the system's) places
// new windows by hand and moves windows in loops of its own that hold the server: the display and
// the stream must keep going all along.
TEST(DesktopHelper, WindowCommandsLeaveTheDisplayAndTheStreamGoingWhateverManagesTheWindows) {
    if (!desktopToolsPresent() || !test::programExists("xterm")) GTEST_SKIP() << "needs dbus-daemon, Xvfb and xterm";
    using C = HelperWindowCommand;
    for (const std::string manager : {"openbox", "twm", "twm with its default configuration"}) {
        SCOPED_TRACE(manager);
        if (!AnyDesk::present(manager)) continue;
        AnyDesk desk(manager);
        HelperProcess p;
        p.display = desk.xvfb.display();
        ASSERT_TRUE(p.bus.ready());
        Child terminal({"xterm", "-geometry", "60x20+200+150", "-T", "notes"}, {"DISPLAY=" + p.display}, {},
                       (p.tmp.path() / "xterm.log").string());
        XReadBack x(p.display);
        auto probe = XcbConnection::open(p.display);
        xcb_window_t notes = XCB_WINDOW_NONE;
        ASSERT_TRUE(p.waitFor([&] { return (notes = x.titled("notes")) != XCB_WINDOW_NONE; }));
        p.start();
        const auto codeFile = p.supportFile("pairing-code.txt");
        ASSERT_TRUE(p.waitFor([&] { return hasCode(readFile(codeFile)); })) << p.log();
        const auto paired = pairAsAnn(p.port, readFile(codeFile).substr(0, 6));
        ASSERT_TRUE(paired);
        AnnsSession session(p.port, *paired);
        ASSERT_TRUE(p.waitFor([&] { return session.hello().has_value(); })) << p.log();
        session.tap(x.frame(notes).center());
        ASSERT_TRUE(p.waitFor([&] { return x.focusedTitle() == "notes"; }, 10)) << x.focusedTitle();
        const Rect before = x.frame(notes);

        const std::vector<std::pair<const char*, std::vector<HelperWindowCommand>>> commands = {
            {"tile left", {C{C::Tile{WindowTileAction::left}}}},
            {"restore", {C{C::Tile{WindowTileAction::restore}}}},
            {"move", {C{C::MoveBegin{}}, C{C::MoveTo{40, -20}}, C{C::MoveEnd{}}}},
            {"resize", {C{C::SizeBegin{}}, C{C::SizeTo{-60, -40}}, C{C::SizeEnd{}}}},
            {"tile fill", {C{C::Tile{WindowTileAction::fill}}}},
            {"restore again", {C{C::Tile{WindowTileAction::restore}}}},
        };
        for (const auto& [name, steps] : commands) {
            SCOPED_TRACE(name);
            for (const auto& command : steps) session.command(command);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(serverAnswers(*probe));
            if (manager == "openbox" && std::string(name) == "tile left") {
                EXPECT_LT(x.frame(notes).minX(), before.minX()) << "the command reached the window";
            }
        }

        // The title bar is the band of the frame above the terminal.
        xcb_window_t frame = notes;
        for (bool up = true; up;) {
            auto* tree = xcb_query_tree_reply(x.x->get(), xcb_query_tree(x.x->get(), frame), nullptr);
            up = tree && tree->parent != x.x->root();
            if (up) frame = tree->parent;
            std::free(tree);
        }
        const Rect outer = x.frame(frame), inner = x.frame(notes);
        const double titleY = (outer.minY() + inner.minY()) / 2;
        const auto h = session.hello().value_or(HelperServerHello{});
        const double scale = h.displayWidth > 0 ? h.videoWidth / h.displayWidth : 1;
        const auto press = [&](Point at, bool down) {
            session.send({HelperInputEvent::MouseMove{at.x * scale, at.y * scale}});
            session.send({HelperInputEvent::MouseButton{HelperMouseButton::left, down, at.x * scale, at.y * scale}});
        };
        const std::vector<std::pair<const char*, std::vector<std::pair<Point, std::optional<bool>>>>> gestures = {
            {"a tap on the title bar", {{{outer.center().x, titleY}, true}, {{outer.center().x, titleY}, false}}},
            {"a tap at the title bar's right end", {{{outer.maxX() - 6, titleY}, true}, {{outer.maxX() - 6, titleY}, false}}},
            {"a drag by the title bar",
             {{{outer.center().x, titleY}, true}, {{outer.center().x + 20, titleY + 10}, std::nullopt},
              {{outer.center().x + 40, titleY + 20}, false}}},
            {"a tap on the desktop", {{{1200, 780}, true}, {{1200, 780}, false}}},
        };
        for (const auto& [name, steps] : gestures) {
            SCOPED_TRACE(name);
            for (const auto& [at, down] : steps) {
                if (down) press(at, *down);
                else session.send({HelperInputEvent::MouseMove{at.x * scale, at.y * scale}});
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(serverAnswers(*probe));
        }
        // twm may have a menu up after the tap on the desktop: a tap elsewhere closes it.
        session.tap({1200, 700});

        // The stream still delivers: text in the terminal changes the screen.
        const int frames = session.frames();
        session.tap(x.frame(notes).center());
        session.send({HelperInputEvent::Text{"echo still here\n"}});
        EXPECT_TRUE(p.waitFor([&] { return session.frames() > frames; }, 10)) << frames;
    }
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

// Closing the window with no tray to come back from: minimised where the window manager keeps
// minimised windows, hidden where nothing does (no window manager at all, twm, which publishes no
// minimised state, or i3, which leaves a window it was asked to minimise on screen for good).
// Starting the program again brings it back.
TEST(DesktopHelper, ClosingWithNoTrayMinimisesOrHidesAndASecondStartBringsTheWindowBack) {
    if (!desktopToolsPresent()) GTEST_SKIP() << "needs dbus-daemon and Xvfb";
    const struct {
        const char* manager;
        bool minimised;
    } rows[] = {{"none", false}, {"openbox", true}, {"i3", false}, {"twm", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.manager);
        if (!AnyDesk::present(row.manager)) continue;
        AnyDesk desk(row.manager);
        HelperProcess p;
        p.display = desk.xvfb.display();
        ASSERT_TRUE(p.bus.ready());
        XReadBack x(p.display);
        p.start();
        xcb_window_t window = XCB_WINDOW_NONE;
        ASSERT_TRUE(p.waitFor([&] { return (window = x.titled("Quorvantel Helper")) != XCB_WINDOW_NONE; })) << p.log();
        // The first status file comes after the start-up has shown the window (0.5 s after start).
        ASSERT_TRUE(p.waitFor([&] { return std::filesystem::exists(p.supportFile("status.txt")); })) << p.log();

        x.askToClose(window);
        if (row.minimised) {
            EXPECT_TRUE(p.waitFor([&] { return x.minimised(window); })) << p.log();
        } else {
            EXPECT_TRUE(p.waitFor([&] { return !x.viewable(window); }, 10)) << "still on screen";
            EXPECT_FALSE(x.minimised(window));
        }
        EXPECT_TRUE(p.helper.running());

        const auto second = runHelper(p, {"--port", std::to_string(p.port)}, 30);
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_TRUE(p.waitFor([&] { return x.viewable(window) && !x.minimised(window); }, 10)) << p.log();
    }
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
    // The front end takes a code file written up to 0.5 s before it started as its answer.
    std::this_thread::sleep_for(frontEndSlack);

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

// The helper's data folder is full: pairing opens with a new code that its file cannot hold.
// The front end still shows that code, says that pairing is open and what could not be written,
// and the code it shows is the one that pairs.
TEST(PairCommand, WithTheDataFolderFullShowsTheOpenCodeAndWhatCouldNotBeWritten) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    if (auto refused = privateMounts()) GTEST_SKIP() << "needs a mount namespace of its own: " << *refused;
    HelperProcess p;
    ASSERT_TRUE(p.bus.ready());
    const auto data = p.tmp.path() / "data";
    std::filesystem::create_directories(data);
    Mounted mounted;
    ASSERT_TRUE(mountOrSay("tmpfs", data, "tmpfs", 0, "size=256k,mode=0700"));
    mounted.at = data;
    p.start();
    const auto codeFile = p.supportFile("pairing-code.txt");
    ASSERT_TRUE(p.waitFor([&] { return hasCode(readFile(codeFile)); })) << p.log();
    const auto before = readFile(codeFile);
    fillUp(data);
    std::this_thread::sleep_for(frontEndSlack);

    const auto result = runHelper(p, {"--pair"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(R"((\d{6})\nexpires \d{1,2}:\d{2} (AM|PM) UTC\n)"
                                                         R"(Pairing is open, but its code could not be written to )"
                                                         R"(pairing-code\.txt: .*No space left on device.*\n)")))
        << result.out;
    EXPECT_EQ(readFile(codeFile), before) << "the file still holds the code from before";
    const auto code = result.out.substr(0, 6);
    EXPECT_NE(code, before.substr(0, 6));
    EXPECT_TRUE(pairAsAnn(p.port, code)) << "the code shown pairs";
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

// The session bus restarts under a running helper: it owns its name on the new bus, so the front
// ends reach it and `--pair` launches no second copy.
TEST(DesktopHelper, OwnsItsNameAgainWhenTheSessionBusComesBack) {
    if (!desktopToolsPresent()) GTEST_SKIP() << "needs dbus-daemon and Xvfb";
    XvfbServer xvfb(1280, 720);
    HelperProcess p;
    p.display = xvfb.display();
    ASSERT_TRUE(p.bus.ready());
    ASSERT_TRUE(p.startListening()) << p.log();
    ASSERT_TRUE(p.waitFor([&] { return p.owner() == p.helper.pid(); })) << p.log();
    // The start's code must be older than the front end's slack, or it could pass for the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));

    ASSERT_TRUE(p.bus.restartBus());
    EXPECT_TRUE(p.waitFor([&] { return p.owner() == p.helper.pid(); }, 15)) << p.log();
    const auto before = readFile(p.supportFile("pairing-code.txt"));
    const auto pair = runProgram({helperExecutable(), "--pair", "3"}, p.programEnvironment(), std::chrono::seconds(60));
    EXPECT_EQ(pair.status, 0) << pair.out << pair.err;
    EXPECT_TRUE(hasCode(pair.out)) << pair.out;
    EXPECT_NE(pair.out, before);
    EXPECT_EQ(pair.out, readFile(p.supportFile("pairing-code.txt")));
    const auto selfTest = runProgram({helperExecutable(), "--selftest"}, p.programEnvironment(), std::chrono::seconds(60));
    EXPECT_EQ(selfTest.status, 0) << selfTest.out;
    EXPECT_TRUE(std::regex_match(selfTest.out, selfTestAnswer)) << selfTest.out;
    const long owner = p.owner();
    EXPECT_EQ(owner, p.helper.pid()) << "a second copy took the name";
    EXPECT_TRUE(p.helper.running());
    // Not a child of this test: a copy the front end launched is ended by its id.
    if (owner > 0 && owner != p.helper.pid()) ::kill(pid_t(owner), SIGTERM);
}

// The running program in this process: a fake Big UI and server, the real Qt application, signal
// path and bus name.
TEST(DesktopHelper, TerminationSignalsRestoreTheDisplayModeFirst) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        KeyringSession bus(false);
        ASSERT_TRUE(bus.ready());
        test::EnvironmentGuard platform("QT_QPA_PLATFORM", "offscreen");
        // A support folder of its own: the program locks it.
        TempDirectory data;
        test::EnvironmentGuard dataHome("XDG_DATA_HOME", data.path().string());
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
        TempDirectory data;
        test::EnvironmentGuard dataHome("XDG_DATA_HOME", data.path().string());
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
            // Else the front end could print the start's code, written up to 0.5 s before it ran.
            std::this_thread::sleep_for(frontEndSlack);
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

// Started with a DISPLAY whose X server is not there (one not up yet at login, an old forwarded
// display in an ssh shell): the start ends with a line naming that display, and nothing crashes.
TEST(DesktopHelper, ADisplayThatIsNotThereEndsTheStartNamingIt) {
    if (!desktopToolsPresent()) GTEST_SKIP() << "needs dbus-daemon and Xvfb";
    std::string ended;
    {
        XvfbServer xvfb(320, 240);
        ended = xvfb.display();
    }
    int forwarded = 0;
    for (int n = 300; n < 900 && !forwarded; ++n)
        if (portIsFree(std::uint16_t(6000 + n))) forwarded = n;
    ASSERT_NE(forwarded, 0);
    for (const std::string& display : {ended, "localhost:" + std::to_string(forwarded) + ".0"}) {
        SCOPED_TRACE(display);
        HelperProcess p;
        p.display = display;
        ASSERT_TRUE(p.bus.ready());
        const auto result = runHelper(p, {"--port", std::to_string(p.port)}, 60);
        // -1: it did not exit by itself (a crash).
        EXPECT_EQ(result.status, 1) << result.err;
        const auto errLines = veltrik::testing::lines(result.err);
        ASSERT_FALSE(errLines.empty());
        EXPECT_EQ(errLines.back(), "Cannot open the X display " + display +
                                       "; start the helper once that display is up, or without DISPLAY to run headless.");
        EXPECT_EQ(p.owner(), 0);
        EXPECT_FALSE(std::filesystem::exists(p.supportFile("status.txt")));
    }
}

namespace {

// The window of the helper's on its X server: the client to cut off.
xcb_window_t helperWindowOn(const XReadBack& x) {
    for (const xcb_window_t child : x.children(x.x->root()))
        if (x.text(child, XCB_ATOM_WM_NAME) == "Quorvantel Helper") return child;
    return XCB_WINDOW_NONE;
}

} // namespace

// The X display goes away under a streaming controller: its server ends (a logout), or the
// helper's own connection to it is cut (xkill) while the display stays. The controller hears why
// before its link closes, the helper ends by itself and says so last, and Big UI's mode is put back
// where the display is still there, else kept for the next start.
TEST(DesktopHelper, LosingTheDisplayUnderASessionSaysByeAndEndsTheHelper) {
    if (!desktopToolsPresent()) GTEST_SKIP() << "needs dbus-daemon and Xvfb";
    enum class Loss { serverEnds, connectionCut };
    struct Case {
        const char* name;
        bool xorg; // else Xvfb, which switches no modes
        Loss loss;
    };
    const Case cases[] = {
        {"Xvfb ends", false, Loss::serverEnds},
        {"Xorg ends at Big UI level 1", true, Loss::serverEnds},
        {"the helper's connection to Xorg is cut at Big UI level 1", true, Loss::connectionCut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<XvfbServer> xvfb;
        std::unique_ptr<XorgDummyServer> xorg;
        if (c.xorg) {
            std::string why;
            xorg = XorgDummyServer::tryStart(&why);
            if (!xorg) {
                std::cout << c.name << ": not run, " << why << "\n";
                continue;
            }
        } else {
            xvfb = std::make_unique<XvfbServer>(1280, 720);
        }
        const std::string display = c.xorg ? xorg->display() : xvfb->display();
        HelperProcess p;
        p.display = display;
        ASSERT_TRUE(p.bus.ready());
        const auto paired = seedPairedAnn(p);
        ASSERT_TRUE(p.startListening()) << p.log();
        std::vector<HelperMessage> more;
        if (c.xorg) more.push_back(HelperMessage{HelperMessage::SetBigUI{1}});
        AnnsSession session(p.port, paired, more);
        ASSERT_TRUE(p.waitFor([&] {
            const auto status = veltrik::testing::lines(readFile(p.supportFile("status.txt")));
            return status.size() == 8 && status[4].rfind("client Ann's iPad capture ", 0) == 0;
        })) << p.log();
        std::unique_ptr<XRandRDisplayModes> modes;
        auto width = [&]() -> std::int64_t {
            const auto main = modes->mainDisplay();
            const auto mode = main ? modes->currentMode(*main) : std::nullopt;
            return mode ? mode->width : 0;
        };
        if (c.xorg) {
            modes = std::make_unique<XRandRDisplayModes>(display);
            ASSERT_TRUE(p.waitFor([&] { return width() == 1680; })) << p.log();
            ASSERT_TRUE(std::filesystem::exists(p.supportFile("bigui-original.json")));
        }

        if (c.loss == Loss::serverEnds) {
            if (xvfb) xvfb->stop();
            if (xorg) xorg->stop();
        } else {
            XReadBack x(display);
            xcb_window_t window = XCB_WINDOW_NONE;
            ASSERT_TRUE(p.waitFor([&] { return (window = helperWindowOn(x)) != XCB_WINDOW_NONE; })) << p.log();
            xcb_kill_client(x.x->get(), window);
            std::free(xcb_get_input_focus_reply(x.x->get(), xcb_get_input_focus(x.x->get()), nullptr));
        }
        EXPECT_TRUE(p.waitFor([&] { return session.bye().has_value(); }, 15)) << p.log();
        EXPECT_EQ(session.bye(), std::optional<std::string>("Helper stopped"));
        EXPECT_EQ(p.waitForExit(), 1) << p.log();
        EXPECT_EQ(p.lastLine(), "Lost the X display " + display + "; the helper has stopped.") << p.log();
        if (c.xorg && c.loss == Loss::connectionCut) {
            EXPECT_EQ(width(), 1920) << p.log();
            EXPECT_FALSE(std::filesystem::exists(p.supportFile("bigui-original.json")));
        } else if (c.xorg) {
            // Nothing to switch back on: the record waits for the next start.
            EXPECT_TRUE(std::filesystem::exists(p.supportFile("bigui-original.json")));
        }
    }
}

// The same where the helper shows on a Wayland display and its compositor ends.
TEST(DesktopHelper, LosingTheWaylandCompositorUnderASessionSaysByeAndEndsTheHelper) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    HelperProcess p;
    p.moreEnvironment = {"XDG_RUNTIME_DIR=" + desktop.runtimeDir().string(), "WAYLAND_DISPLAY=" + desktop.waylandDisplay(),
                         "XDG_SESSION_TYPE=wayland", "QT_QPA_PLATFORM=wayland"};
    ASSERT_TRUE(p.bus.ready());
    const auto paired = seedPairedAnn(p);
    ASSERT_TRUE(p.startListening()) << p.log();
    AnnsSession session(p.port, paired, {});
    ASSERT_TRUE(p.waitFor([&] {
        const auto status = veltrik::testing::lines(readFile(p.supportFile("status.txt")));
        return status.size() == 8 && status[4].rfind("client Ann's iPad capture ", 0) == 0;
    })) << p.log();
    desktop.stop(desktop.compositor());
    EXPECT_TRUE(p.waitFor([&] { return session.bye().has_value(); }, 15)) << p.log();
    EXPECT_EQ(session.bye(), std::optional<std::string>("Helper stopped"));
    EXPECT_EQ(p.waitForExit(), 1) << p.log();
    EXPECT_EQ(p.lastLine(), "Lost the Wayland display " + desktop.waylandDisplay() + "; the helper has stopped.") << p.log();
}

// While a controller streams, "Forget paired devices" ends the session: within 2 s nothing says a
// controller is connected, not the window, not the tray icon and not status.txt.
TEST_F(DesktopHelperWithTray, ForgettingWhileStreamingLeavesNoConnectedAnywhere) {
    HelperProcess& p = desk->p;
    const auto paired = seedPairedAnn(p);
    double gone = -1;
    std::optional<std::string> bye;
    std::vector<std::string> rowsAfter;
    std::string symbolAfter, clientLineAfter;
    const std::string failure = runBeside(p, {}, [&](Beside& b) -> std::string {
        const auto connected = [&] {
            const auto rows = b.windowRows();
            return std::find(rows.begin(), rows.end(), "(ipad.landscape) Connected: Ann's iPad (local)") != rows.end();
        };
        if (!p.waitFor([&] { return acceptsOn(p.port); })) return "never listened";
        AnnsSession session(p.port, paired);
        std::string symbol;
        if (!p.waitFor([&] {
                b.onMain([&] { symbol = std::string(b.face->currentSymbol()); });
                return connected() && symbol == "rectangle.connected.to.line.below" &&
                       b.statusLine(4).rfind("client Ann's iPad capture ", 0) == 0;
            }))
            return "never connected: " + b.statusLine(4);
        if (!b.click("pairing.forget")) return "no forget button";
        const auto forgot = std::chrono::steady_clock::now();
        p.waitFor(
            [&] {
                b.onMain([&] { symbol = std::string(b.face->currentSymbol()); });
                const bool none = !connected() && symbol == "display" && b.statusLine(4).rfind("client none ", 0) == 0;
                if (none && gone < 0)
                    gone = std::chrono::duration<double>(std::chrono::steady_clock::now() - forgot).count();
                return none;
            },
            2.0);
        p.waitFor([&] { return session.bye().has_value(); }, 5);
        bye = session.bye();
        // Nothing brings it back later (the next status tick, the new server).
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        rowsAfter = b.windowRows();
        b.onMain([&] { symbolAfter = std::string(b.face->currentSymbol()); });
        clientLineAfter = b.statusLine(4);
        return "";
    });
    EXPECT_EQ(failure, "");
    EXPECT_GE(gone, 0) << "a controller was still shown 2 s after forgetting";
    std::cout << "no client shown " << gone << " s after forgetting\n";
    EXPECT_EQ(bye, std::optional<std::string>("Helper stopped"));
    EXPECT_THAT(rowsAfter, ::testing::Contains("No iPhone or iPad connected"));
    EXPECT_THAT(rowsAfter, ::testing::Not(::testing::Contains(::testing::StartsWith("(ipad.landscape)"))));
    EXPECT_EQ(symbolAfter, "display");
    EXPECT_EQ(clientLineAfter.rfind("client none capture none ", 0), 0u) << clientLineAfter;
}

// A tray that goes away (a panel restart or crash) with the window closed: the window comes back
// minimised with its task-bar entry, as without a tray at start; a tray that comes back gets the
// icon again.
// Two starts at the same instant on one desktop, again and again, with a device paired and a tray,
// so that no window shows by itself: the second ends saying the helper already runs, and brings
// the first one's window forward.
TEST_F(DesktopHelperWithTray, OfTwoStartsAtOnceTheSecondBringsTheFirstForward) {
    HelperProcess& p = desk->p;
    seedPairedAnn(p);
    XReadBack x(p.display);
    const std::vector<std::string> argv = {p.executable, "--port", std::to_string(p.port), "--log"};
    int missed = 0;
    for (int round = 1; round <= 8; ++round) {
        const auto logA = p.tmp.path() / "a.log", logB = p.tmp.path() / "b.log";
        std::filesystem::remove(logA);
        std::filesystem::remove(logB);
        Child a(argv, p.environment(), {}, logA.string());
        Child b(argv, p.environment(), {}, logB.string());
        ASSERT_TRUE(p.waitFor([&] { return a.running() != b.running(); })) << readFile(logA) << readFile(logB);
        const bool aRuns = a.running();
        const std::string said = readFile(aRuns ? logB : logA);
        EXPECT_NE(said.find("The helper is already running.\n"), std::string::npos) << "round " << round << ": " << said;
        xcb_window_t window = XCB_WINDOW_NONE;
        if (!p.waitFor([&] { return (window = x.helperWindow()) != XCB_WINDOW_NONE && x.viewable(window); }, 5)) {
            ++missed;
            ADD_FAILURE() << "round " << round << ": the running helper did not come forward\n"
                          << readFile(aRuns ? logA : logB);
        }
        (aRuns ? a : b) = Child(); // ends it before the next round
        ASSERT_TRUE(p.waitFor([&] { return x.helperWindow() == XCB_WINDOW_NONE; }));
    }
    std::printf("%d of 8 first helpers not brought forward\n", missed);
}

TEST_F(DesktopHelperWithTray, ATrayThatGoesAwayBringsTheWindowBackMinimised) {
    HelperProcess& p = desk->p;
    XReadBack x(p.display);
    p.start();
    // Nothing paired: pairing opens and the window comes forward; the icon is in the tray.
    xcb_window_t window = XCB_WINDOW_NONE;
    ASSERT_TRUE(p.waitFor([&] { return (window = x.helperWindow()) != XCB_WINDOW_NONE && x.viewable(window); })) << p.log();
    ASSERT_TRUE(p.waitFor([&] { return x.iconDocked(x.x->root()); })) << p.log();
    // With the tray there, closing hides the window.
    x.askToClose(window);
    ASSERT_TRUE(p.waitFor([&] { return !x.viewable(window) && !x.minimised(window); })) << p.log();

    ::kill(desk->tray.pid(), SIGKILL);
    desk->tray.wait();
    const auto gone = std::chrono::steady_clock::now();
    xcb_window_t back = XCB_WINDOW_NONE;
    const bool minimised = p.waitFor([&] { return (back = x.helperWindow()) != XCB_WINDOW_NONE && x.minimised(back); }, 2);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
    EXPECT_TRUE(minimised) << p.log();
    std::cout << "window minimised " << took << " s after the tray went\n";
    EXPECT_TRUE(x.inTaskBar(back));
    // Without a tray, closing it again minimises it: it stays reachable.
    x.askToClose(back);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(x.minimised(back));
    EXPECT_EQ(x.helperWindow(), back);

    desk->tray = startTray(p);
    ASSERT_TRUE(trayReady(p.display));
    EXPECT_TRUE(p.waitFor([&] { return x.iconDocked(x.x->root()); })) << p.log();
    EXPECT_TRUE(p.helper.running());
}

// The tray icon's menu view opens on a left click, as before, and on a right click, as panels'
// users expect of a tray icon.
TEST_F(DesktopHelperWithTray, ARightClickOnTheIconOpensItsMenuAsALeftClickDoes) {
    HelperProcess& p = desk->p;
    seedPairedAnn(p);
    XReadBack x(p.display);
    p.start();
    xcb_window_t icon = XCB_WINDOW_NONE;
    ASSERT_TRUE(p.waitFor([&] { return (icon = x.dockedIcon(x.x->root())) != XCB_WINDOW_NONE; })) << p.log();
    EXPECT_EQ(x.shownPopup(), XCB_WINDOW_NONE);
    for (std::uint8_t button : {1, 3}) {
        SCOPED_TRACE(int(button));
        x.click(icon, button);
        EXPECT_TRUE(p.waitFor([&] { return x.shownPopup() != XCB_WINDOW_NONE; }, 5)) << p.log();
        // A click away closes it again.
        const auto popup = x.shownPopup();
        if (!popup) continue;
        const Rect shown = x.frame(popup);
        EXPECT_GE(shown.height(), 300) << "the menu view, not an empty popup";
        xcb_test_fake_input(x.x->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x.x->root(), 20, 700, 0);
        xcb_test_fake_input(x.x->get(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(x.x->get(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(x.x->get());
        EXPECT_TRUE(p.waitFor([&] { return x.shownPopup() == XCB_WINDOW_NONE; }, 5));
    }
}

// On the desktop: the popup opened from the icon follows its content as it grows (pairing opened
// from it), every row whole; a long device name ends in "…" with the whole name in the tooltip.
TEST_F(DesktopHelperWithTray, ThePopupFitsItsGrowingContentAndALongNameEndsInAnEllipsis) {
    HelperProcess& p = desk->p;
    const auto paired = seedPairedAnn(p);
    const std::string name = "Anna-Katharina's iPad Pro (12.9-inch) (6th generation)";
    XReadBack x(p.display);
    std::string title, tooltip, clipped;
    int heightBefore = 0, heightAfter = 0;
    const std::string failure = runBeside(p, {}, [&](Beside& b) -> std::string {
        if (!p.waitFor([&] { return acceptsOn(p.port); })) return "never listened";
        AnnsSession session(p.port, paired, {}, name);
        xcb_window_t icon = XCB_WINDOW_NONE;
        if (!p.waitFor([&] { return (icon = x.dockedIcon(x.x->root())) != XCB_WINDOW_NONE; })) return "no icon";
        x.click(icon, 1);
        QLabel* connected = nullptr;
        if (!p.waitFor([&] {
                b.onMain([&] {
                    QWidget* popup = b.face->popup();
                    connected = popup && popup->isVisible() ? popup->findChild<QLabel*>("client.connected.title") : nullptr;
                    if (connected && !connected->isVisible()) connected = nullptr;
                });
                return connected != nullptr;
            }))
            return "the popup never showed the controller";
        b.onMain([&] { heightBefore = b.face->popup()->height(); });
        b.onMain([&] {
            if (auto* pair = b.face->popup()->findChild<QAbstractButton*>("pairing.pair")) pair->click();
        });
        // Grown, and settled.
        p.waitFor([&] {
            b.onMain([&] { heightAfter = b.face->popup()->height(); });
            return heightAfter > heightBefore;
        }, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        b.onMain([&] {
            QWidget* popup = b.face->popup();
            heightAfter = popup->height();
            title = connected->text().toStdString();
            tooltip = connected->toolTip().toStdString();
            for (auto* label : popup->findChildren<QLabel*>()) {
                if (!label->isVisibleTo(popup)) continue;
                const QRect inPopup(label->mapTo(popup, QPoint(0, 0)), label->size());
                if (!popup->rect().contains(inPopup) ||
                    (label->wordWrap() && label->height() < label->heightForWidth(label->width())))
                    clipped += label->objectName().toStdString() + " ";
            }
            const char* dir = std::getenv("VELTRIK_BINARY_DIR");
            popup->grab().save(QString::fromStdString(std::string(dir ? dir : ".") + "/menu-popup.png"));
        });
        return "";
    });
    EXPECT_EQ(failure, "");
    EXPECT_GT(heightAfter, heightBefore);
    EXPECT_EQ(clipped, "");
    EXPECT_EQ(title.rfind("Connected: Anna-Katharina", 0), 0u) << title;
    EXPECT_TRUE(title.size() > 3 && title.compare(title.size() - 3, 3, "\u2026") == 0) << title;
    EXPECT_EQ(tooltip, "Connected: " + name + " (local)");
}

// Quitting with Big UI on while the windows are still settling after the switch (one will not
// shrink to the smaller screen): the main thread goes on drawing, the mode is back and the windows
// the switch moved are back where they were when the program has ended.
TEST(DesktopHelper, QuitWithBigUIOnLeavesTheMainThreadDrawingOnXorg) {
    if (!test::programExists("dbus-daemon") || !test::programExists("openbox")) GTEST_SKIP() << "needs dbus-daemon and openbox";
    VELTRIK_XORG_OR_SKIP(xorg);
    TestDesktop desktop(xorg->display());
    XorgBigUI big(xorg->display());
    auto windows = makeEwmhWindowSystem(xorg->display());
    const auto frameOf = [&](std::uint32_t w) { return windows->frame(w).value_or(Rect{}); };
    const auto stubborn = desktop.openWindow({{60, 40}, {1780, 1100}}, 4100, "stubborn", {1780, 1100});
    const auto edge = desktop.openWindow({{1200, 300}, {600, 400}}, 4101, "edge");
    ASSERT_TRUE(windows->setPosition(edge, {1920 - frameOf(edge).width(), 300}));
    ASSERT_TRUE(TestDesktop::waitFor([&] { return frameOf(edge).maxX() == 1920; }));
    const Rect edgeBefore = frameOf(edge), stubbornBefore = frameOf(stubborn);

    HelperProcess p;
    p.display = xorg->display();
    ASSERT_TRUE(p.bus.ready());
    const auto paired = seedPairedAnn(p);
    HelperApplication::Settings settings;
    settings.useTray = false;
    // The program's Big UI, for the session too, on this display.
    settings.adjustServices = [&](ControllerServices& s) {
        s.bigUI = big.bigUI;
        s.makeServer = [&, main = s.main](const HelperIdentity& identity, const HelperOptions& options, const std::string& mac) {
            StreamingServices streaming = StreamingServices::platform(main);
            streaming.bigUI = big.bigUI;
            return ControllerServices::platformServer(identity, options, mac, std::move(streaming));
        };
    };
    double longest = 0, quitTook = 0;
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    std::chrono::steady_clock::time_point quitAt;
    int status = -1;
    const std::string failure = runBeside(
        p, settings,
        [&](Beside& b) -> std::string {
            if (!p.waitFor([&] { return acceptsOn(p.port); })) return "never listened";
            AnnsSession session(p.port, paired, {HelperMessage{HelperMessage::SetBigUI{1}}});
            if (!big.waitForWidth(1680)) return "Big UI never switched";
            // The main thread's pulse: the longest gap between ticks of a 10 ms timer.
            b.onMain([&, clock] {
                auto* pulse = new QTimer(QCoreApplication::instance());
                *clock = std::chrono::steady_clock::now();
                QObject::connect(pulse, &QTimer::timeout, [&, clock] {
                    const auto now = std::chrono::steady_clock::now();
                    longest = std::max(longest, std::chrono::duration<double>(now - *clock).count());
                    *clock = now;
                });
                pulse->start(10);
            });
            quitAt = std::chrono::steady_clock::now();
            b.endsItself = b.click("footer.quit");
            return b.endsItself ? "" : "no quit button";
        },
        &status);
    quitTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - quitAt).count();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(status, 0);
    std::cout << "quit: longest main-thread stall " << longest << " s; ended " << quitTook << " s after the click\n";
    // Well under the keeper's wait, which the main thread used to sit out.
    EXPECT_LT(longest, 1.5);
    EXPECT_EQ(big.mode()->width, 1920);
    EXPECT_EQ(frameOf(edge), edgeBefore);
    EXPECT_EQ(frameOf(stubborn), stubbornBefore);
}
