#pragma once

#include "platform/wayland/testing/MutterDesktop.hpp"

#include <string>
#include <vector>

namespace veltrik {

// The stand-in desktop portal (portal_stand_in.py) on a test desktop's bus, answering with the
// picture and input of that desktop's mutter. Its granted restore tokens live in the desktop's
// folder, so a second stand-in on the same desktop (a restarted portal) still knows them.
//
// Use:
//     MutterDesktop desktop;
//     PortalStandIn portal(desktop, {"--refuse"});
//     ... PortalSession::open({}, desktop.busAddress()) ...
//     EXPECT_EQ(portal.count("ask"), 1);
class PortalStandIn {
public:
    // Starts it with these options (see the script's --help) and returns once it owns its name.
    // With `ownBus` it serves on a session bus of its own, which has no mutter on it, as on a
    // desktop where clients reach the screen only through the portal. Throws std::runtime_error
    // with its output.
    PortalStandIn(MutterDesktop& desktop, const std::vector<std::string>& options = {}, bool ownBus = false);
    ~PortalStandIn();
    PortalStandIn(const PortalStandIn&) = delete;
    PortalStandIn& operator=(const PortalStandIn&) = delete;

    // Its log lines so far: "call Interface.Method", "ask" (the dialog), "restored" (a token
    // honoured without asking), "request closed PATH", "closed PATH" (a session), "session PATH"
    // (one created), "start request PATH" (the Request of a Start), "backend lost", ...
    std::vector<std::string> log() const;
    // How many log lines are exactly `line`.
    int count(const std::string& line) const;
    // Ends it now, as a portal that crashed.
    void stop();
    // Ends every stream it gave, and tells no session it closed: as when its backend went away.
    void loseBackend();
    // The bus it serves on: the desktop's, or its own.
    const std::string& busAddress() const { return bus_; }
    // The folder that bus activates services from.
    std::filesystem::path serviceDir() const;

private:
    MutterDesktop& desktop_;
    std::string logName_;
    std::string bus_;
    pid_t pid_ = -1;
    pid_t busPid_ = -1;
};

} // namespace veltrik
