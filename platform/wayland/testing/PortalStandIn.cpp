/*
 * Runs the portal script as a child of a MutterDesktop and follows it through its log file, which
 * the constructor polls for a "ready" line and which is read afresh on each query. With a bus of
 * its own, the script serves there and gets the desktop's bus address as a separate argument. The
 * desktop must outlive this object, which keeps a reference to it and stops its children through
 * it.
 */
#include "platform/wayland/testing/PortalStandIn.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace veltrik {

namespace {
int started = 0;
}

PortalStandIn::PortalStandIn(MutterDesktop& desktop, const std::vector<std::string>& options, bool ownBus)
    : desktop_(desktop), logName_("portal-" + std::to_string(++started) + ".log"), bus_(desktop.busAddress()) {
    std::vector<std::string> argv = {"/usr/bin/python3", VELTRIK_WAYLAND_TESTING_DIR "/portal_stand_in.py",
                                     "--tokens", (desktop.runtimeDir() / "portal-tokens.json").string(),
                                     "--log", (desktop.runtimeDir() / logName_).string()};
    std::vector<std::string> environment;
    if (ownBus) {
        const auto socket = desktop.runtimeDir() / (logName_ + ".bus");
        bus_ = "unix:path=" + socket.string();
        busPid_ = desktop.startBus(socket, logName_ + ".bus.out");
        argv.insert(argv.end(), {"--mutter-bus", desktop.busAddress()});
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    }
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = desktop.spawn(argv, environment, logName_ + ".out");
    if (!MutterDesktop::waitFor([&] { return count("ready") > 0; }))
        throw std::runtime_error("The stand-in portal did not start: " + desktop.childLog(logName_ + ".out"));
}

void PortalStandIn::stop() {
    if (pid_ > 0) desktop_.stop(pid_);
    // Makes a second call, such as the destructor's after a test's own, do nothing instead of
    // signalling a stale process number.
    pid_ = -1;
}

std::filesystem::path PortalStandIn::serviceDir() const {
    return busPid_ > 0 ? desktop_.runtimeDir() / (logName_ + ".bus.services") : desktop_.serviceDir();
}

void PortalStandIn::loseBackend() {
    if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

PortalStandIn::~PortalStandIn() {
    stop();
    if (busPid_ > 0) desktop_.stop(busPid_);
}

std::vector<std::string> PortalStandIn::log() const {
    std::vector<std::string> lines;
    std::ifstream in(desktop_.runtimeDir() / logName_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int PortalStandIn::count(const std::string& line) const {
    int n = 0;
    for (const auto& l : log()) n += l == line;
    return n;
}

} // namespace veltrik
