#include "platform/wayland/PortalAccess.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"
#include "platform/wayland/PortalScreenGrabber.hpp"
#include "platform/wayland/PortalSession.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"
#include "platform/wayland/testing/RealPortal.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrik {
namespace {

using namespace std::chrono_literals;

std::string logOf(const TestWindow& window) {
    std::string all;
    for (const auto& line : window.log()) all += line + "\n";
    return all;
}

PortalSession::Options quick(std::optional<std::string> token = std::nullopt) {
    PortalSession::Options o;
    o.restoreToken = std::move(token);
    o.callTimeout = 3s;
    o.startTimeout = 3s;
    return o;
}

TEST(PortalSessionTest, SharesTheMonitorAndAsksOnceWithTheToken) {
    SKIP_WITHOUT_DESKTOP();
    // Version 2 of the remote desktop keeps the session through SelectDevices; version 1 (as
    // xdg-desktop-portal 1.16) refuses any persistence of a remote desktop, so every session is
    // asked for; a screen cast alone (the wlroots portal) keeps it through SelectSources, and
    // posts no input. On a bus of its own the portal is all a client sees, as on the desktops
    // that offer no mutter.
    struct Case {
        const char* name;
        std::vector<std::string> portal;
        bool ownBus;
        bool persists;
        bool input;
    };
    const Case cases[] = {
        {"remote desktop version 1", {"--remote-desktop-version", "1"}, false, false, true},
        {"remote desktop version 2", {"--remote-desktop-version", "2"}, true, true, true},
        {"screen cast alone", {"--no-remote-desktop"}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop;
        std::optional<std::string> token;
        {
            PortalStandIn portal(desktop, c.portal, c.ownBus);
            int asked = 0;
            auto options = quick();
            options.onAsking = [&] { ++asked; };
            auto session = PortalSession::open(options, portal.busAddress());
            EXPECT_EQ(asked, 1);
            EXPECT_NE(session->stream().node, 0u);
            EXPECT_EQ(session->stream().width, 1920);
            EXPECT_EQ(session->stream().height, 1080);
            EXPECT_EQ(session->restoreToken().has_value(), c.persists);
            token = session->restoreToken();
            int fd = session->openPipeWireRemote();
            ASSERT_GE(fd, 0);
            int type = 0;
            socklen_t size = sizeof type;
            EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size), 0) << "not a socket";
            close(fd);
            EXPECT_EQ(portal.count("ask"), 1);
            EXPECT_EQ(!session->inputProblem(), c.input);
            if (!c.input) {
                EXPECT_NE(session->inputProblem()->find("input cannot be posted on this desktop"), std::string::npos);
                try {
                    session->keyboardKeysym(0x68, true);
                    ADD_FAILURE() << "input went through a screen cast";
                } catch (const PortalError& e) {
                    EXPECT_EQ(e.kind, PortalError::Kind::noRemoteDesktop) << e.what();
                }
                EXPECT_EQ(portal.count("call RemoteDesktop.NotifyKeyboardKeysym"), 0);
            }
        }
        // A restarted portal (and a restarted helper) still honours the token: no second dialog.
        PortalStandIn portal(desktop, c.portal, c.ownBus);
        auto again = PortalSession::open(quick(token), portal.busAddress());
        EXPECT_EQ(portal.count("ask"), c.persists ? 0 : 1);
        EXPECT_EQ(portal.count("restored"), c.persists ? 1 : 0);
        EXPECT_EQ(again->restoreToken().has_value(), c.persists);
        if (c.persists && again->restoreToken()) {
            EXPECT_NE(*again->restoreToken(), *token) << "a token is used once";
        }
    }
}

TEST(PortalSessionTest, ATokenThePortalNoLongerHonoursAsksAgain) {
    SKIP_WITHOUT_DESKTOP();
    // Ignored by the portal (it asks), or refused with a failed selection (asked again without
    // it); a Start that fails is the portal's own failure and is not asked a second time.
    struct Case {
        const char* name;
        std::vector<std::string> portal;
        int refused; // "token refused" lines
        bool opens;
    };
    for (const Case& c : {Case{"ignored", {}, 0, true}, Case{"refused", {"--token-error"}, 1, true},
                          Case{"Start fails", {"--fail-start"}, 0, false}}) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop;
        auto options = c.portal;
        options.insert(options.end(), {"--remote-desktop-version", "2"});
        PortalStandIn portal(desktop, options);
        try {
            auto session = PortalSession::open(quick("0123456789abcdef0123456789abcdef"), desktop.busAddress());
            EXPECT_TRUE(c.opens);
            EXPECT_TRUE(session->restoreToken());
        } catch (const PortalError& e) {
            EXPECT_FALSE(c.opens) << e.what();
        }
        EXPECT_EQ(portal.count("ask"), 1);
        EXPECT_EQ(portal.count("token refused"), c.refused);
    }
}

TEST(PortalSessionTest, SaysWhyThereIsNoSession) {
    SKIP_WITHOUT_DESKTOP();
    struct Case {
        const char* name;
        std::vector<std::string> portal; // nothing: no portal runs
        bool runs;
        PortalError::Kind kind;
        const char* says;
        const char* portalLogs; // a line the portal must have logged, or ""
    };
    const Case cases[] = {
        {"no portal", {}, false, PortalError::Kind::noPortal, "is not running", ""},
        {"the user refuses", {"--refuse"}, true, PortalError::Kind::refused, "was not allowed", "ask"},
        {"Start fails", {"--fail-start"}, true, PortalError::Kind::failed, "failed Start",
         "unable to receive a valid format from wlr_screencopy"},
        {"the dialog is not answered", {"--delay", "30"}, true, PortalError::Kind::timedOut,
         "did not answer Start within 3 s", "request closed"},
        {"CreateSession is not answered", {"--delay", "30", "--delay-call", "CreateSession"}, true,
         PortalError::Kind::timedOut, "did not answer CreateSession within 3 s", "request closed"},
        // Last: the bus knows a portal it fails to start, and says why.
        {"the bus cannot start it", {}, false, PortalError::Kind::notStarted,
         "The session bus could not start the desktop portal: Process org.freedesktop.portal.Desktop exited", ""},
    };
    MutterDesktop desktop;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PortalStandIn> portal;
        if (c.runs) portal.emplace(desktop, c.portal);
        if (c.kind == PortalError::Kind::notStarted) {
            std::ofstream(desktop.serviceDir() / "org.freedesktop.portal.Desktop.service")
                << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n";
            // The bus reads its service folder again when it changes.
            std::this_thread::sleep_for(500ms);
        }
        try {
            PortalSession::open(quick(), desktop.busAddress());
            ADD_FAILURE() << "a session opened";
        } catch (const PortalError& e) {
            EXPECT_EQ(e.kind, c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        if (portal && *c.portalLogs) {
            bool seen = false;
            for (const auto& line : portal->log()) seen |= line.rfind(c.portalLogs, 0) == 0;
            EXPECT_TRUE(seen) << c.portalLogs;
        }
        // Nothing is left open on the portal: the session of a failed start is closed.
        if (portal) {
            EXPECT_TRUE(MutterDesktop::waitFor([&] {
                for (const auto& line : portal->log())
                    if (line.rfind("closed /org/freedesktop/portal/desktop/session/", 0) == 0) return true;
                return false;
            }, 5));
        }
    }
}

// The last log line of the stand-in that starts with `word` and a space (the rest), or "".
std::string lastLine(const PortalStandIn& portal, const std::string& word) {
    std::string found;
    for (const auto& line : portal.log())
        if (line.rfind(word + " ", 0) == 0) found = line.substr(word.size() + 1);
    return found;
}

TEST(PortalSessionTest, TakesAnswersOnlyFromThePortalForTheRequestAsked) {
    SKIP_WITHOUT_DESKTOP();
    MutterDesktop desktop;
    // The dialog takes two seconds: time for another program of the user to answer first.
    PortalStandIn portal(desktop, {"--remote-desktop-version", "2", "--delay", "2"});
    std::unique_ptr<PortalSession> session;
    std::string failure;
    std::thread opener([&] {
        auto options = quick();
        options.startTimeout = 10s;
        try {
            session = PortalSession::open(options, desktop.busAddress());
        } catch (const PortalError& e) {
            failure = e.what();
        }
    });
    std::string request, sessionPath;
    EXPECT_TRUE(MutterDesktop::waitFor([&] { return !(request = lastLine(portal, "start request")).empty(); }, 5));
    sessionPath = lastLine(portal, "session");
    GError* error = nullptr;
    GDBusConnection* forger = g_dbus_connection_new_for_address_sync(
        desktop.busAddress().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(forger) << error->message;
    // The request path names the helper's connection: ":1.7" as "1_7".
    const auto element = request.substr(std::string("/org/freedesktop/portal/desktop/request/").size());
    std::string helper = ":" + element.substr(0, element.find('/'));
    std::replace(helper.begin(), helper.end(), '_', '.');
    const auto forge = [&](const std::string& path, const char* interface, const char* member, GVariant* body) {
        EXPECT_TRUE(g_dbus_connection_emit_signal(forger, helper.c_str(), path.c_str(), interface, member, body, nullptr));
        g_dbus_connection_flush_sync(forger, nullptr, nullptr);
    };
    const auto forgedGrant = [] {
        GVariantBuilder props, streams, results;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 640, 480));
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        g_variant_builder_add(&streams, "(u@a{sv})", 4242u, g_variant_builder_end(&props));
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
        g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string("forged"));
        return g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results));
    };
    forge(request, "org.freedesktop.portal.Request", "Response", forgedGrant());
    // A refusal for a path nobody asked for is kept nowhere.
    forge(request + "x", "org.freedesktop.portal.Request", "Response", g_variant_new("(u@a{sv})", 1u, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    forge(sessionPath, "org.freedesktop.portal.Session", "Closed", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    opener.join();
    ASSERT_TRUE(session) << failure;
    EXPECT_NE(session->stream().node, 4242u);
    EXPECT_EQ(session->stream().width, 1920);
    ASSERT_TRUE(session->restoreToken());
    EXPECT_NE(*session->restoreToken(), "forged");
    EXPECT_FALSE(session->closed());
    // Nor does a forged Closed end a running session.
    forge(sessionPath, "org.freedesktop.portal.Session", "Closed", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(session->closed());
    // The handle tokens are not to be foretold: no two alike, and none that counts up.
    EXPECT_EQ(request.find("_1/"), std::string::npos);
    EXPECT_GE(request.size() - request.rfind('/'), 30u) << request;
    g_dbus_connection_close_sync(forger, nullptr, nullptr);
    g_object_unref(forger);
}

TEST(PortalSessionTest, InputReachesAWindowAndEndsWithThePortal) {
    SKIP_WITHOUT_DESKTOP();
    MutterDesktop desktop;
    auto window = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = 0x3366CC, .maximize = true});
    auto portal = std::make_unique<PortalStandIn>(desktop);
    auto session = PortalSession::open(quick(), desktop.busAddress());
    constexpr std::int32_t leftButton = 0x110; // BTN_LEFT
    // mutter places the first motion of a new virtual pointer elsewhere: the input device above
    // this session mends that; here the motion is sent until it lands.
    EXPECT_TRUE(MutterDesktop::waitFor([&] {
        session->pointerMotionAbsolute(640, 360);
        return MutterDesktop::waitFor([&] { return window.last("motion") == "640 360"; }, 0.5);
    }, 5));
    session->pointerButton(leftButton, true);
    session->pointerButton(leftButton, false);
    // The window has the keyboard focus only once mutter's virtual keyboard exists, which the
    // first key makes and loses: the input device above mends that; here a Shift goes first.
    EXPECT_TRUE(MutterDesktop::waitFor([&] {
        session->keyboardKeysym(0xffe1 /* Shift_L */, true);
        session->keyboardKeysym(0xffe1, false);
        return MutterDesktop::waitFor([&] { return window.last("active") == "1"; }, 0.5);
    }, 5)) << logOf(window);
    for (std::uint32_t keysym : {0x68u /* h */, 0x69u /* i */}) {
        session->keyboardKeysym(keysym, true);
        session->keyboardKeysym(keysym, false);
    }
    EXPECT_TRUE(MutterDesktop::waitFor([&] { return window.last("text") == "hi"; }, 5)) << logOf(window);
    EXPECT_EQ(window.last("press"), "1 640 360");

    portal->stop();
    EXPECT_TRUE(MutterDesktop::waitFor([&] { return session->closed(); }, 5));
    try {
        session->keyboardKeycode(28, true);
        ADD_FAILURE() << "input went to a portal that is gone";
    } catch (const PortalError& e) {
        EXPECT_EQ(e.kind, PortalError::Kind::closed) << e.what();
    }
}

// The portals Debian 12 ships. KDE's remote desktop is version 1, which refuses any persistence
// before its dialog ("Remote desktop sessions cannot persist"): asked for none, it grants the
// session (no token). The wlroots portal offers a screen cast alone: the screen is shared through
// that, and input cannot be posted.
TEST(PortalSessionTest, TheRealPortalsOfTheDesktopsGetThatFar) {
    struct Case {
        const char* name;
        RealPortal::Backend backend;
    };
    for (const Case& c : {Case{"KDE", RealPortal::Backend::kde}, Case{"wlroots", RealPortal::Backend::wlroots}}) {
        SCOPED_TRACE(c.name);
        if (auto why = RealPortal::unavailableReason(c.backend); !why.empty()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << why << "\n";
            continue;
        }
        MutterDesktop desktop({.mutter = false});
        RealPortal portal(desktop, c.backend);
        bool asked = false;
        auto options = quick();
        options.onAsking = [&] { asked = true; };
        const bool kde = c.backend == RealPortal::Backend::kde;
        try {
            auto session = PortalSession::open(options, desktop.busAddress());
            EXPECT_NE(session->stream().node, 0u);
            EXPECT_FALSE(session->restoreToken() && kde) << "version 1 persists nothing";
            EXPECT_EQ(!session->inputProblem(), kde);
            if (!kde) {
                EXPECT_NE(session->inputProblem()->find("input cannot be posted on this desktop"), std::string::npos);
            }
            const int fd = session->openPipeWireRemote();
            EXPECT_GE(fd, 0);
            if (fd >= 0) close(fd);
        } catch (const PortalError& e) {
            if (kde) {
                ADD_FAILURE() << e.what() << "\n" << portal.logs();
            } else {
                // Without a GPU the wlroots backend fails Start: its screen copy offers no format.
                EXPECT_EQ(e.kind, PortalError::Kind::failed) << e.what() << "\n" << portal.logs();
                EXPECT_NE(std::string(e.what()).find("failed Start"), std::string::npos) << e.what();
            }
        }
        EXPECT_TRUE(asked) << "Start was not reached\n" << portal.logs();
    }
}

// The settings as the helper keeps them: one token, or none.
struct TokenStore {
    std::optional<std::string> token;
    int writes = 0;
    PortalAccess::Options options(MutterDesktop& desktop) {
        PortalAccess::Options o;
        o.busAddress = desktop.busAddress();
        o.session = quick();
        o.loadToken = [this] { return token; };
        o.saveToken = [this](const std::optional<std::string>& t) {
            token = t;
            ++writes;
        };
        return o;
    }
};

using State = PortalAccess::State;

TEST(PortalAccessTest, AsksOnceAcrossRestartsAndSharesTheSession) {
    SKIP_WITHOUT_DESKTOP();
    MutterDesktop desktop;
    TokenStore store;
    std::vector<State> states;
    const std::vector<std::string> persisting = {"--remote-desktop-version", "2"};
    {
        PortalStandIn portal(desktop, persisting);
        PortalAccess access(store.options(desktop));
        access.observe([&states](PortalAccess::State s, const std::string&) { states.push_back(s); });
        EXPECT_EQ(access.state(), State::notAsked);
        auto first = access.session();
        EXPECT_EQ(access.session(), first) << "capture and input share one session";
        EXPECT_EQ(states, (std::vector<State>{State::asking, State::granted}));
        EXPECT_EQ(portal.count("ask"), 1);
        ASSERT_TRUE(store.token);
        // The portal ends the session (it restarted): the next one comes back without a dialog.
        auto token = store.token;
        portal.stop();
        ASSERT_TRUE(MutterDesktop::waitFor([&] { return first->closed(); }, 5));
        PortalStandIn restarted(desktop, persisting);
        auto second = access.session();
        EXPECT_NE(second, first);
        EXPECT_EQ(restarted.count("ask"), 0);
        EXPECT_EQ(restarted.count("restored"), 1);
        EXPECT_NE(store.token, token);
    }
    // A new run of the helper with the same settings: not asked either.
    PortalStandIn portal(desktop, persisting);
    states.clear();
    PortalAccess access(store.options(desktop));
    access.observe([&states](PortalAccess::State s, const std::string&) { states.push_back(s); });
    access.session();
    EXPECT_EQ(portal.count("ask"), 0);
    EXPECT_EQ(states.back(), State::granted);
}

TEST(PortalAccessTest, ARefusalIsNotAGrantAndDropsTheToken) {
    SKIP_WITHOUT_DESKTOP();
    MutterDesktop desktop;
    TokenStore store;
    store.token = "0123456789abcdef0123456789abcdef"; // revoked since: the portal asks
    std::vector<State> states;
    PortalStandIn portal(desktop, {"--refuse", "--remote-desktop-version", "2"});
    PortalAccess access(store.options(desktop));
    access.observe([&states](PortalAccess::State s, const std::string&) { states.push_back(s); });
    EXPECT_THROW(access.session(), PortalError);
    EXPECT_EQ(access.state(), State::refused);
    EXPECT_EQ(states, (std::vector<State>{State::asking, State::refused}));
    EXPECT_NE(access.problem().find("not allowed"), std::string::npos) << access.problem();
    EXPECT_FALSE(store.token);
    // Capture retries do not bring the dialog back; the user's wish to be asked again does.
    EXPECT_FALSE(access.mayAsk());
    EXPECT_THROW(access.session(), PortalError);
    EXPECT_EQ(portal.count("ask"), 1);
    access.askAgain();
    EXPECT_TRUE(access.mayAsk());
    EXPECT_EQ(access.state(), State::notAsked);
    EXPECT_THROW(access.session(), PortalError);
    EXPECT_EQ(portal.count("ask"), 2);
}

// Where a token brings the session back without a dialog, nothing keeps it open while nothing uses
// it (the desktop shows the screen as shared while it is open); without one (version 1) it is kept,
// since a new one would ask again.
TEST(PortalAccessTest, ReleasesTheSessionNobodyUsesWhereATokenBringsItBack) {
    SKIP_WITHOUT_DESKTOP();
    struct Case {
        const char* version;
        bool released;
    };
    for (const Case& c : {Case{"2", true}, Case{"1", false}}) {
        SCOPED_TRACE(std::string("remote desktop version ") + c.version);
        MutterDesktop desktop;
        TokenStore store;
        PortalStandIn portal(desktop, {"--remote-desktop-version", c.version});
        PortalAccess access(store.options(desktop));
        const auto closedSessions = [&] {
            int n = 0;
            for (const auto& line : portal.log()) n += line.rfind("closed /org/freedesktop/portal/desktop/session/", 0) == 0;
            return n;
        };
        access.session().reset(); // the last controller left
        EXPECT_EQ(MutterDesktop::waitFor([&] { return closedSessions() == 1; }, c.released ? 5 : 1), c.released);
        auto next = access.session(); // the next controller
        EXPECT_EQ(portal.count("ask"), 1);
        EXPECT_EQ(portal.count("restored"), c.released ? 1 : 0);
        EXPECT_EQ(access.state(), State::granted);
        EXPECT_FALSE(next->closed());
    }
}

// A portal whose backend went away keeps the session open, but its stream is gone for good: a new
// session is opened, with the token, and the screen comes back without a dialog.
TEST(PortalAccessTest, ASessionWhoseBackendWentAwayIsOpenedAgain) {
    SKIP_WITHOUT_DESKTOP();
    MutterDesktop desktop;
    TokenStore store;
    PortalStandIn portal(desktop, {"--remote-desktop-version", "2"});
    auto access = std::make_shared<PortalAccess>(store.options(desktop));
    desktop.exportToProcess();
    auto grabber = openPortalScreenGrabber([access] { return access->session(); });
    EXPECT_GT(grabber->grab().width, 0);
    // The input holds the session too.
    auto held = access->session();
    portal.loseBackend();
    ASSERT_TRUE(MutterDesktop::waitFor([&] { return portal.count("backend lost") == 1; }, 5));
    // The stream ends (its node is gone), and the capture's recovery takes over.
    EXPECT_TRUE(MutterDesktop::waitFor([&] {
        try {
            pollfd p{grabber->fileDescriptor(), POLLIN, 0};
            ::poll(&p, 1, 20);
            grabber->processEvents();
            grabber->grab();
            return false;
        } catch (const WaylandSessionError& e) {
            return e.kind() == WaylandSessionError::Kind::closed;
        }
    }, 5)) << "the picture stayed on a stream without its node";
    grabber.reset();
    EXPECT_FALSE(held->closed()) << "the portal said nothing";
    // As the capture's recovery opens the screen again.
    auto again = openPortalScreenGrabber([access] { return access->session(); });
    EXPECT_GT(again->grab().width, 0);
    EXPECT_EQ(portal.count("ask"), 1);
    EXPECT_EQ(portal.count("restored"), 1);
    EXPECT_TRUE(held->closed()) << "the dead session was left open";
    EXPECT_NE(access->session(), held);
}

} // namespace
} // namespace veltrik
