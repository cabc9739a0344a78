/*
 * Starts an Xorg server on the dummy video driver, for tests that need a real Xorg without a
 * screen. The constructor checks the requirements, writes the configuration to a private folder
 * and tries random display numbers until a server reports that it is up. The folder also holds the
 * logs and goes when the server is stopped.
 */
#include "platform/x11/testing/XorgDummyServer.hpp"

#include "platform/x11/testing/DisplayServerProcess.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace veltrik {

namespace {

// Virtual matches the largest mode, so every listed mode fits the framebuffer. Each name under
// Modes needs a Modeline of the same name.
constexpr const char* config = R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1200" 193.25 1920 2056 2256 2592 1200 1203 1209 1245 -hsync +vsync
  Modeline "1680x1050" 146.25 1680 1784 1960 2240 1050 1053 1059 1089 -hsync +vsync
  Modeline "1440x900" 106.50 1440 1528 1672 1904 900 903 909 934 -hsync +vsync
  Modeline "1280x800" 83.50 1280 1352 1480 1680 800 803 809 831 -hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1200" "1680x1050" "1440x900" "1280x800"
    Virtual 1920 1200
  EndSubSection
EndSection
)";

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

} // namespace

XorgDummyServer::XorgDummyServer() {
    if (::geteuid() != 0) throw Unavailable("Xorg with the dummy driver needs root here");
    if (!executable("/usr/bin/Xorg") && !executable("/usr/lib/xorg/Xorg"))
        throw Unavailable("Xorg is not installed (xserver-xorg-core)");
    if (!std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
        throw Unavailable("the dummy video driver is not installed (xserver-xorg-video-dummy)");
    std::string folder = (std::filesystem::temp_directory_path() / "veltrik-xorg-XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw Unavailable("cannot make a folder for the Xorg config");
    // Set only once the folder exists, because stop() deletes whatever this names.
    folder_ = folder;
    const std::string conf = folder_ + "/xorg.conf";
    std::ofstream(conf) << config;
    // A number may be taken, in which case that server exits and another number is drawn. The
    // number in the log's name keeps the attempts apart.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string number = std::to_string(randomDisplayNumber());
        auto display = spawnDisplayServer({"Xorg", ":" + number, "-displayfd", "3", "-noreset", "-nolisten", "tcp",
                                           "-logfile", folder_ + "/Xorg." + number + ".log", "-config", conf},
                                          pid_, 60);
        if (display) {
            display_ = *display;
            return;
        }
    }
    // The destructor does not run after a throw from here, so the folder is removed now.
    stop();
    throw Unavailable("Xorg with the dummy driver did not start");
}

XorgDummyServer::~XorgDummyServer() { stop(); }

// Only Unavailable becomes a null result; other exceptions pass through. The reason is written
// just on failure, and why may be null.
std::unique_ptr<XorgDummyServer> XorgDummyServer::tryStart(std::string* why) {
    try {
        return std::make_unique<XorgDummyServer>();
    } catch (const Unavailable& unavailable) {
        if (why) *why = unavailable.what();
        return nullptr;
    }
}

// The server ends before its log folder is deleted. Calling this again does nothing, as the pid
// and the folder name are both reset.
void XorgDummyServer::stop() {
    stopDisplayServer(pid_);
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

} // namespace veltrik
