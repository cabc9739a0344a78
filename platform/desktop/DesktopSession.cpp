#include "platform/desktop/DesktopSession.hpp"

#include "platform/wayland/PipeWireScreenGrabber.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace veltrik {

namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A failed check is repeated only this long after the last one: each opens a screen cast, which
// the desktop may show to the user.
constexpr std::chrono::seconds recheckAfter{10};

struct WaylandCaptureState {
    std::mutex mutex;
    std::optional<bool> works;
    std::optional<std::string> problem;
    std::chrono::steady_clock::time_point checked;
};

WaylandCaptureState& waylandState() {
    static WaylandCaptureState state;
    return state;
}

void remember(bool works, std::optional<std::string> problem) {
    auto& state = waylandState();
    std::lock_guard lock(state.mutex);
    state.works = works;
    state.problem = std::move(problem);
    state.checked = std::chrono::steady_clock::now();
}

std::string waylandScreenProblem(const WaylandSessionError& error) {
    const std::string start = "This is a Wayland session: ";
    switch (error.kind()) {
    case WaylandSessionError::Kind::noService:
        return start + "capturing its screen needs GNOME's screen-cast service (mutter) on the session bus, and there is none.";
    case WaylandSessionError::Kind::noStream:
        return start + "capturing its screen needs PipeWire running beside GNOME's screen cast, and no picture came (" +
               error.what() + ").";
    default:
        return start + "capturing its screen through GNOME's screen cast failed (" + error.what() + ").";
    }
}

} // namespace

DesktopKind desktopKind() {
    if (environmentValue("XDG_SESSION_TYPE") == "wayland" || !environmentValue("WAYLAND_DISPLAY").empty())
        return DesktopKind::wayland;
    if (!environmentValue("DISPLAY").empty()) return DesktopKind::x11;
    return DesktopKind::none;
}

std::unique_ptr<ScreenGrabber> openScreenGrabber(const std::optional<std::string>& x11Display) {
    if (x11Display || desktopKind() != DesktopKind::wayland) return openXcbScreenGrabber(x11Display);
    // Where another Wayland backend (the desktop portal) is added, it is tried when this one fails.
    try {
        auto grabber = openPipeWireScreenGrabber();
        remember(true, std::nullopt);
        return grabber;
    } catch (const WaylandSessionError& e) {
        const std::string line = waylandScreenProblem(e);
        remember(false, line);
        throw WaylandSessionError(e.kind(), line);
    }
}

bool waylandScreenCaptureWorks() {
    static std::mutex checking; // one check at a time
    std::lock_guard one(checking);
    {
        auto& state = waylandState();
        std::lock_guard lock(state.mutex);
        if (state.works && (*state.works || std::chrono::steady_clock::now() - state.checked < recheckAfter))
            return *state.works;
    }
    try {
        openScreenGrabber();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> screenProblem() {
    if (desktopKind() != DesktopKind::wayland) return std::nullopt;
    auto& state = waylandState();
    std::lock_guard lock(state.mutex);
    return state.problem;
}

} // namespace veltrik
