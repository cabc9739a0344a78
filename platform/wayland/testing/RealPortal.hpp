#pragma once

#include "platform/wayland/testing/MutterDesktop.hpp"

#include <string>

namespace veltrik {

// The desktop portal Debian ships (xdg-desktop-portal 1.16) with a real backend and its
// compositor, on a test desktop's bus (a MutterDesktop without mutter: the bus and PipeWire):
//   kde:     kwin_wayland --virtual and xdg-desktop-portal-kde, whose remote desktop is version 1
//            and whose Start shows a dialog no test can answer;
//   wlroots: headless sway (run as nobody: sway refuses root) and xdg-desktop-portal-wlr, a
//            screen cast alone, choosing its one output without asking.
// The frontend sees only that backend's portal file. Stopped with the desktop.
class RealPortal {
public:
    enum class Backend { kde, wlroots };
    // Why this machine cannot start it ("" when it can): a program missing.
    static std::string unavailableReason(Backend backend);
    // Returns once the portal owns its name. Throws std::runtime_error with the logs' ends.
    RealPortal(MutterDesktop& desktop, Backend backend);

    // The compositor's socket, as a client names it.
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    // The logs of the compositor, the backend and the frontend.
    std::string logs() const;

private:
    MutterDesktop& desktop_;
    std::string waylandDisplay_;
};

} // namespace veltrik
