/*
 * Brings up a real portal on a test desktop's bus, with kwin or sway as a second, headless
 * compositor beside the desktop's mutter. The constructor goes stage by stage, each waiting for
 * the one before: the compositor's socket, an output with a mode, the backend's bus name, then the
 * frontend's. All processes start through the desktop's spawn(), so they end with the desktop at
 * the latest, and their output lands in three logs that are added to the message when a stage
 * fails.
 */
#include "platform/wayland/testing/RealPortal.hpp"

#include <unistd.h>
#include <wayland-client.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace veltrik {

namespace {

constexpr const char* frontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kdeBackend = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
constexpr const char* wlrBackend = "/usr/libexec/xdg-desktop-portal-wlr";
constexpr const char* portalFiles = "/usr/share/xdg-desktop-portal/portals/";

// Whether the compositor at `socket` shows an output with a mode yet. Its socket comes before its
// outputs: a backend that starts in between sees no screen, and kde's then refuses every Start.
bool showsAnOutput(const std::filesystem::path& socket) {
    // libwayland takes an absolute path as it is, without consulting XDG_RUNTIME_DIR, so sway's
    // socket in its own folder can be reached too.
    wl_display* display = wl_display_connect(socket.c_str());
    if (!display) return false;
    struct Seen {
        std::vector<wl_output*> outputs;
        bool mode = false;
    } seen;
    // Static because libwayland keeps the pointer to a listener rather than a copy, and so that
    // the captureless registry lambda below can name it. What the callbacks find travels through
    // their data pointer, to `seen`.
    static const wl_output_listener outputListener{
        .geometry = [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                       const char*, const char*, std::int32_t) {},
        .mode = [](void* data, wl_output*, std::uint32_t, std::int32_t width, std::int32_t height, std::int32_t) {
            if (width > 0 && height > 0) static_cast<Seen*>(data)->mode = true;
        },
        .done = [](void*, wl_output*) {},
        .scale = [](void*, wl_output*, std::int32_t) {},
        .name = [](void*, wl_output*, const char*) {},
        .description = [](void*, wl_output*, const char*) {},
    };
    static const wl_registry_listener registryListener{
        .global =
            [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
                if (std::strcmp(interface, wl_output_interface.name) != 0) return;
                // Version 2 brings geometry, mode, done and scale; the name and description events
                // belong to version 4, so those two handlers just fill the struct.
                auto* output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
                wl_output_add_listener(output, &outputListener, data);
                static_cast<Seen*>(data)->outputs.push_back(output);
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &seen);
    // Two round trips are needed: the first delivers the globals, whose handler binds the outputs,
    // and the second delivers the modes those binds ask for. After one alone, `mode` would still
    // be false. A failed first trip skips the second and gives false, and the caller polls again.
    const bool ok = wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
    for (wl_output* output : seen.outputs) wl_output_destroy(output);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return ok && seen.mode;
}

} // namespace

std::string RealPortal::unavailableReason(Backend backend) {
    const std::vector<std::string> needed =
        backend == Backend::kde ? std::vector<std::string>{frontend, kdeBackend, "/usr/bin/kwin_wayland"}
                                : std::vector<std::string>{frontend, wlrBackend, "/usr/bin/sway", "/usr/bin/setpriv"};
    // The programs are checked before MutterDesktop's own conditions, whose first check moves the
    // thread into private namespaces: a machine lacking a program is told so without that move.
    for (const auto& program : needed)
        if (::access(program.c_str(), X_OK) != 0) return program + " is not installed (scripts/install-deps installs it)";
    return MutterDesktop::unavailableReason();
}

RealPortal::RealPortal(MutterDesktop& desktop, Backend backend) : desktop_(desktop) {
    const auto dir = desktop.runtimeDir();
    const bool kde = backend == Backend::kde;
    // The frontend takes the backends it finds in this folder only.
    std::filesystem::create_directories(dir / "portals");
    const std::string file = kde ? "kde.portal" : "wlr.portal";
    std::filesystem::copy_file(std::string(portalFiles) + file, dir / "portals" / file,
                               std::filesystem::copy_options::overwrite_existing);
    // Shared by the backend and the frontend; WAYLAND_DISPLAY joins it once the compositor is up.
    // The empty DISPLAY unsets the variable, so neither can fall back to the desktop's XWayland.
    std::vector<std::string> environment{"XDG_DESKTOP_PORTAL_DIR=" + (dir / "portals").string(),
                                         std::string("XDG_CURRENT_DESKTOP=") + (kde ? "KDE" : "sway"),
                                         "GDK_BACKEND=wayland", "QT_QPA_PLATFORM=wayland", "DISPLAY="};
    try {
        if (kde) {
            // A copy without the file capabilities of the installed one, which a bounding set
            // without them refuses to run.
            std::filesystem::copy_file("/usr/bin/kwin_wayland", dir / "kwin_wayland",
                                       std::filesystem::copy_options::overwrite_existing);
            // With WAYLAND_DISPLAY and DISPLAY unset, kwin is not pointed at the desktop's mutter.
            // Its socket shares the runtime folder with mutter's, hence the distinct name.
            desktop.spawn({(dir / "kwin_wayland").string(), "--virtual", "--no-lockscreen", "--width", "1280", "--height",
                           "720", "--socket", "wayland-kwin"},
                          {"WAYLAND_DISPLAY=", "DISPLAY=", "QT_QPA_PLATFORM=", "XDG_CURRENT_DESKTOP=KDE"}, "compositor.log");
            waylandDisplay_ = "wayland-kwin";
        } else {
            const auto own = dir / "sway";
            std::filesystem::create_directories(own);
            // sway runs as user 65534 below and creates its socket in this folder, so that user
            // must own it.
            if (::chown(own.c_str(), 65534, 65534) != 0) throw std::runtime_error("cannot hand sway its folder");
            // Search permission alone lets that user pass through to its own folder and sway.conf
            // without listing the rest.
            std::filesystem::permissions(dir, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
            std::ofstream(dir / "sway.conf") << "xwayland disable\noutput HEADLESS-1 resolution 1280x720\n";
            desktop.spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c",
                           (dir / "sway.conf").string()},
                          {"XDG_RUNTIME_DIR=" + own.string(), "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                           "WLR_LIBINPUT_NO_DEVICES=1", "WAYLAND_DISPLAY=", "DISPLAY=", "HOME=" + own.string()},
                          "compositor.log");
            // The full path, since this socket lies outside the runtime folder the portal
            // processes use. sway is not told a name here; were it to pick another than wayland-1,
            // the wait below would run out after 20 seconds.
            waylandDisplay_ = (own / "wayland-1").string();
            std::filesystem::create_directories(dir / "config" / "xdg-desktop-portal-wlr");
            // Without a chooser the backend takes the named output and asks nobody, so the name
            // must match the one in sway.conf.
            std::ofstream(dir / "config" / "xdg-desktop-portal-wlr" / "config")
                << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
            environment.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
        }
        // "wayland-kwin" becomes a path in the runtime folder, while sway's begins with a slash
        // and is used unchanged.
        const auto socket = waylandDisplay_[0] == '/' ? std::filesystem::path(waylandDisplay_) : dir / waylandDisplay_;
        if (!MutterDesktop::waitFor([&] { return std::filesystem::exists(socket); }, 20))
            throw std::runtime_error("the compositor did not start");
        if (!MutterDesktop::waitFor([&] { return showsAnOutput(socket); }, 20))
            throw std::runtime_error("the compositor shows no output");
        environment.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
        // The backend must own its name before the frontend starts: the desktop's bus activates
        // services from its own, normally empty folder, so it could not start the backend on
        // demand.
        desktop.spawn({kde ? kdeBackend : wlrBackend}, environment, "backend.log");
        desktop.waitForServices({kde ? "org.freedesktop.impl.portal.desktop.kde" : "org.freedesktop.impl.portal.desktop.wlr"}, 20);
        desktop.spawn({frontend, "--verbose"}, environment, "frontend.log");
        desktop.waitForServices({"org.freedesktop.portal.Desktop"}, 20);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + "\n" + logs());
    }
}

std::string RealPortal::logs() const {
    std::string all;
    for (const char* name : {"compositor.log", "backend.log", "frontend.log"}) {
        auto text = desktop_.childLog(name);
        // Keeps the end, where a failure usually shows: of 4000 bytes, the first 2500 are dropped.
        if (text.size() > 1500) text = text.substr(text.size() - 1500);
        all += std::string("== ") + name + "\n" + text + "\n";
    }
    return all;
}

} // namespace veltrik
