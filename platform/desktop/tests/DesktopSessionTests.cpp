#include "platform/desktop/DesktopSession.hpp"
#include "platform/display/DisplayModes.hpp"
#include "platform/wayland/MutterPrimaryMonitor.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"
#include "platform/x11/X11Error.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace veltrik {
namespace {

TEST(DesktopSessionTest, KindComesFromTheLoginsEnvironment) {
    struct Case {
        const char* sessionType;
        const char* waylandDisplay;
        const char* display;
        DesktopKind kind;
    };
    for (const Case& c : {Case{"wayland", "wayland-0", ":0", DesktopKind::wayland},
                          Case{"wayland", nullptr, ":0", DesktopKind::wayland},
                          Case{nullptr, "wayland-0", nullptr, DesktopKind::wayland},
                          Case{"x11", nullptr, ":0", DesktopKind::x11}, Case{nullptr, nullptr, ":1", DesktopKind::x11},
                          Case{"tty", nullptr, nullptr, DesktopKind::none}, Case{nullptr, nullptr, nullptr, DesktopKind::none}}) {
        SCOPED_TRACE(std::string(c.sessionType ? c.sessionType : "-") + " " + (c.waylandDisplay ? c.waylandDisplay : "-") +
                     " " + (c.display ? c.display : "-"));
        const auto set = [](const char* name, const char* value) {
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        };
        set("XDG_SESSION_TYPE", c.sessionType);
        set("WAYLAND_DISPLAY", c.waylandDisplay);
        set("DISPLAY", c.display);
        EXPECT_EQ(desktopKind(), c.kind);
    }
}

TEST(DesktopSessionTest, WithoutAnyDisplayThereIsNone) {
    for (const char* name : {"XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "DISPLAY"}) ::unsetenv(name);
    try {
        openScreenGrabber();
        ADD_FAILURE() << "a grabber opened";
    } catch (const X11Error& e) {
        EXPECT_EQ(e.kind(), X11Error::Kind::noDisplay);
    }
    EXPECT_EQ(screenProblem(), std::nullopt);
}

// XTest on XWayland reaches X clients only: a Wayland session never posts through it, even with
// an X display at hand, while an X session and a named display do.
TEST(DesktopSessionTest, InputIsXTestOnlyOffWayland) {
    XvfbServer x(320, 200);
    struct Case {
        const char* sessionType;
        bool named;
        bool works;
    };
    for (const Case& c : {Case{"x11", false, true}, Case{"wayland", false, false}, Case{"wayland", true, true}}) {
        SCOPED_TRACE(std::string(c.sessionType) + (c.named ? " named" : ""));
        ::setenv("XDG_SESSION_TYPE", c.sessionType, 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("DISPLAY", x.display().c_str(), 1);
        const auto named = c.named ? std::optional<std::string>(x.display()) : std::nullopt;
        if (c.works) {
            EXPECT_NE(openInputDevice(named), nullptr);
        } else {
            try {
                openInputDevice(named);
                ADD_FAILURE() << "an input device opened";
            } catch (const WaylandSessionError&) {
                // no compositor to post through
            }
        }
        if (!c.named) {
            EXPECT_EQ(inputWorks(), c.works);
        }
    }
}

// On Wayland input goes through mutter's remote-desktop service, where there is one.
TEST(DesktopSessionTest, WaylandInputIsTheCompositorsWhereItOffersOne) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        MutterDesktopOptions desktop;
        bool works;
    };
    // Absolute motion goes on the screen's stream, which needs PipeWire.
    for (const Case& c : {Case{"mutter", {}, true}, Case{"mutter without PipeWire", {.pipewire = false}, false},
                          Case{"a bus without mutter", {.mutter = false}, false}}) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop(c.desktop);
        desktop.exportToProcess();
        EXPECT_EQ(inputWorks(), c.works);
        if (c.works) {
            EXPECT_NE(openInputDevice(), nullptr);
        } else {
            EXPECT_THROW(openInputDevice(), WaylandSessionError);
        }
    }
}

// XWayland's root window holds no picture: the X window must come through the compositor's stream.
TEST(DesktopSessionTest, WaylandScreenShowsNativeAndXWindows) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    desktop.exportToProcess();
    desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = 0x3366CC, .maximize = true});
    desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk3, .rgb = 0xCC9933, .left = 300, .top = 200, .above = true});
    auto grabber = openScreenGrabber();
    const auto rgbAt = [](const ScreenImage& image, int x, int y) {
        std::uint32_t bgrx;
        std::memcpy(&bgrx, image.data + std::size_t(y) * std::size_t(image.stride) + std::size_t(x) * 4, 4);
        return bgrx & 0xFFFFFFu;
    };
    ScreenImage image = grabber->grab();
    MutterDesktop::waitFor([&] {
        pollfd p{grabber->fileDescriptor(), POLLIN, 0};
        ::poll(&p, 1, 20);
        grabber->processEvents();
        image = grabber->grab();
        return rgbAt(image, 100, 100) == 0x3366CC && rgbAt(image, 500, 350) == 0xCC9933;
    });
    EXPECT_EQ(rgbAt(image, 100, 100), 0x3366CCu);
    EXPECT_EQ(rgbAt(image, 500, 350), 0xCC9933u);
    EXPECT_TRUE(waylandScreenCaptureWorks());
    EXPECT_EQ(screenProblem(), std::nullopt);
}

TEST(DesktopSessionTest, WaylandWithoutAWorkingScreenCastSaysSoInOneLine) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        MutterDesktopOptions desktop;
        const char* says;
    };
    for (const Case& c :
         {Case{"a bus without mutter", {.mutter = false},
               "This is a Wayland session: capturing its screen needs GNOME's screen-cast service (mutter) on the "
               "session bus, and there is none."},
          Case{"mutter without PipeWire", {.pipewire = false},
               "This is a Wayland session: capturing its screen needs PipeWire running beside GNOME's screen cast, and "
               "no picture came ("},
          Case{"PipeWire without WirePlumber", {.wireplumber = false},
               "This is a Wayland session: capturing its screen needs PipeWire's session manager (WirePlumber) running "
               "beside PipeWire, and nothing linked the screen cast's stream."}}) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop(c.desktop);
        desktop.exportToProcess();
        try {
            openScreenGrabber();
            ADD_FAILURE() << "a grabber opened";
        } catch (const WaylandSessionError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
        EXPECT_FALSE(waylandScreenCaptureWorks());
        ASSERT_TRUE(screenProblem());
        EXPECT_EQ(screenProblem()->rfind(c.says, 0), 0u);
    }
}

} // namespace
} // namespace veltrik

namespace veltrik {
namespace {

// A desktop whose clients see no mutter on their bus, only the desktop portal (as on KDE Plasma or
// a wlroots desktop): the screen comes through the portal; with no portal either, the one line
// says what is missing. The portal's own failures are its own line.
TEST(DesktopSessionTest, WaylandWithoutMutterGoesThroughThePortal) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    desktop.exportToProcess();
    struct Case {
        const char* name;
        std::vector<std::string> portal; // nothing: a bus without a portal
        bool runs;
        const char* says; // "" when the screen comes through
        bool input = true;       // whether input can be posted once the screen is shared
        bool startable = true;   // false: the bus knows a portal it cannot start
    };
    for (const Case& c :
         {Case{"the portal shares the screen", {}, true, ""},
          Case{"a screen cast alone", {"--no-remote-desktop"}, true, "", false},
          Case{"no portal either", {}, false,
               "This is a Wayland session: capturing its screen needs GNOME's screen cast (mutter) or the desktop "
               "portal, and neither is on the session bus."},
          Case{"the bus cannot start the portal", {}, true,
               "This is a Wayland session: capturing its screen needs the desktop portal, and the session bus could "
               "not start it (The session bus could not start the desktop portal: Process "
               "org.freedesktop.portal.Desktop exited with status 1)", true, false},
          Case{"the user refuses", {"--refuse"}, true,
               "This is a Wayland session: sharing the screen and input was not allowed in the desktop's dialog."},
          Case{"Start fails", {"--fail-start"}, true,
               "This is a Wayland session: capturing its screen through the desktop portal failed (The desktop portal "
               "failed Start (response 2).)"}}) {
        SCOPED_TRACE(c.name);
        // The portal's bus: its own, with no mutter on it; or a bare one.
        PortalStandIn portal(desktop, c.portal, true);
        if (!c.runs || !c.startable) portal.stop(); // its bus stays
        if (!c.startable) {
            std::ofstream(portal.serviceDir() / "org.freedesktop.portal.Desktop.service")
                << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/false\n";
            // The bus reads its service folder again when it changes.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const std::string bus = portal.busAddress();
        PortalAccess::Options options;
        options.session.startTimeout = std::chrono::seconds(5);
        auto access = std::make_shared<PortalAccess>(options);
        setDesktopPortal(access);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        // Chosen where no mutter is on the bus and the portal is.
        ASSERT_EQ(waylandPortal(), c.runs ? access : nullptr);
        EXPECT_EQ(waylandScreenCaptureWorks(), c.runs) << "not asked yet: capture may try";
        try {
            auto grabber = openScreenGrabber();
            EXPECT_STREQ(c.says, "") << "a grabber opened";
            desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = 0x3366CC, .maximize = true});
            ScreenImage image = grabber->grab();
            EXPECT_TRUE(MutterDesktop::waitFor([&] {
                pollfd p{grabber->fileDescriptor(), POLLIN, 0};
                ::poll(&p, 1, 20);
                grabber->processEvents();
                image = grabber->grab();
                std::uint32_t bgrx;
                std::memcpy(&bgrx, image.data + std::size_t(100) * std::size_t(image.stride) + 400, 4);
                return (bgrx & 0xFFFFFFu) == 0x3366CCu;
            })) << image.width << "x" << image.height << " " << std::hex << [&] {
                std::string all;
                for (int y : {100, 500, 1000})
                    for (int x : {100, 900, 1800}) {
                        std::uint32_t v;
                        std::memcpy(&v, image.data + std::size_t(y) * std::size_t(image.stride) + std::size_t(x) * 4, 4);
                        all += std::to_string(v & 0xFFFFFF) + " ";
                    }
                return all;
            }();
            EXPECT_EQ(screenProblem(), std::nullopt);
            EXPECT_EQ(portal.count("ask"), 1);
            // Input goes through the same session, where the portal offers input at all; where
            // not, it is refused in one line, and never reaches the portal.
            EXPECT_EQ(inputWorks(), c.input);
            if (c.input) {
                EXPECT_NO_THROW(openInputDevice());
            } else {
                try {
                    openInputDevice();
                    ADD_FAILURE() << "an input device opened";
                } catch (const PortalError& e) {
                    EXPECT_EQ(e.kind, PortalError::Kind::noRemoteDesktop);
                    EXPECT_NE(std::string(e.what()).find("input cannot be posted on this desktop"), std::string::npos)
                        << e.what();
                }
                EXPECT_EQ(portal.count("call RemoteDesktop.CreateSession"), 0);
            }
        } catch (const WaylandSessionError& e) {
            EXPECT_EQ(std::string(e.what()), c.says);
            EXPECT_EQ(screenProblem(), std::string(c.says));
        }
        // A refusal or a failed Start is not asked again by every check and retry.
        const bool held = c.portal == std::vector<std::string>{"--refuse"} || c.portal == std::vector<std::string>{"--fail-start"};
        EXPECT_EQ(waylandScreenCaptureWorks(), c.runs && !held);
        EXPECT_LE(portal.count("ask"), 1);
        setDesktopPortal(nullptr);
        desktop.exportToProcess();
    }
}

} // namespace
} // namespace veltrik

namespace veltrik {
namespace {

// The method calls that reached the name squatter, from its log.
std::vector<std::string> callsIn(const std::filesystem::path& log) {
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("call ", 0) == 0) calls.push_back(line);
    return calls;
}

// mutter's services ask no consent, so they count only where this session's compositor owns
// them. The real mutter of a GNOME session is chosen however XDG_CURRENT_DESKTOP lists GNOME. A
// program of the user that owns their names (under another desktop, beside the compositor, or with
// no compositor at all) gets no call at all, not a key the controller types, and the portal serves
// the session.
TEST(DesktopSessionTest, MutterServicesCountOnlyWhereTheCompositorOwnsThem) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop;
    desktop.exportToProcess();
    PortalAccess::Options options;
    options.session.startTimeout = std::chrono::seconds(5);
    for (const char* desktops : {"GNOME", "ubuntu:GNOME"}) {
        SCOPED_TRACE(desktops);
        ::setenv("XDG_CURRENT_DESKTOP", desktops, 1);
        setDesktopPortal(std::make_shared<PortalAccess>(options));
        EXPECT_EQ(waylandPortal(), nullptr) << "mutter is chosen";
        EXPECT_TRUE(inputWorks());
        EXPECT_NE(openInputDevice(), nullptr);
        setDesktopPortal(nullptr);
    }

    // A Wayland socket of a compositor that is not the squatter (kwin, sway).
    const auto otherSocket = desktop.runtimeDir() / "wayland-other";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, otherSocket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 8), 0);
    struct Case {
        const char* name;
        const char* desktops;
        std::string wayland; // "": mutter's own socket
    };
    for (const Case& c : {Case{"KDE, its compositor's socket", "KDE", otherSocket.filename()},
                          Case{"GNOME named, another compositor's socket", "ubuntu:GNOME", otherSocket.filename()},
                          Case{"GNOME named, mutter's socket, the names on another bus", "GNOME", ""},
                          Case{"GNOME named, no compositor", "GNOME", "wayland-none"}}) {
        SCOPED_TRACE(c.name);
        // The session's bus: the portal's own, where the squatter owns mutter's names.
        PortalStandIn portal(desktop, {}, true);
        const auto log = desktop.runtimeDir() / "squatter.log";
        std::filesystem::remove(log);
        const pid_t squatter = desktop.spawn({"/usr/bin/python3", VELTRIK_DESKTOP_TESTS_DIR "/name_squatter.py", log.string()},
                                             {"DBUS_SESSION_BUS_ADDRESS=" + portal.busAddress()}, "squatter.out");
        ASSERT_TRUE(MutterDesktop::waitFor([&] {
            std::ifstream in(log);
            std::string line;
            return std::getline(in, line) && line == "ready";
        })) << desktop.childLog("squatter.out");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.busAddress().c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", c.desktops, 1);
        if (!c.wayland.empty()) ::setenv("WAYLAND_DISPLAY", c.wayland.c_str(), 1);
        auto access = std::make_shared<PortalAccess>(options);
        setDesktopPortal(access);
        EXPECT_EQ(waylandPortal(), access);
        EXPECT_TRUE(inputWorks());
        try {
            auto grabber = openScreenGrabber();
            auto input = openInputDevice();
            input->key(XK_p, true);
            input->key(XK_p, false);
            input->flush();
            EXPECT_EQ(portal.count("ask"), 1) << "the portal serves the session";
            // Nor are the display modes and the monitor's geometry the squatter's to say.
            EXPECT_EQ(openDisplayModes()->mainDisplay(), std::nullopt);
            EXPECT_EQ(mutterPrimaryMonitor(), std::nullopt);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(callsIn(log), std::vector<std::string>{}) << "a call reached the squatter";
        setDesktopPortal(nullptr);
        desktop.stop(squatter);
        desktop.exportToProcess();
    }
    ::close(listening);
}

} // namespace
} // namespace veltrik
