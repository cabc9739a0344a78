#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace veltrik {

// A private Xorg with the dummy video driver for tests of display-mode switching, which Xvfb
// refuses. Its one output, DUMMY0, is connected and primary, prefers 1920x1200 and offers the
// 16:10 modes 1680x1050, 1440x900 and 1280x800 beside the driver's own. Started on a display
// number of its own from a wide range and stopped on destruction.
class XorgDummyServer {
public:
    // Why no server could be started (Xorg or its dummy driver missing, not root); tests skip on it.
    struct Unavailable : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Waits (up to a generous deadline) until it accepts connections; throws Unavailable.
    XorgDummyServer();
    // The same, or nothing (with the reason in `why`) when no server can be started here.
    static std::unique_ptr<XorgDummyServer> tryStart(std::string* why = nullptr);
    ~XorgDummyServer();
    XorgDummyServer(const XorgDummyServer&) = delete;
    XorgDummyServer& operator=(const XorgDummyServer&) = delete;

    // ":N", for XcbConnection::open or $DISPLAY.
    const std::string& display() const { return display_; }
    // Ends the server and removes its files; safe to call more than once.
    void stop();

private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string display_;
};

} // namespace veltrik

// In a test: starts a server into `name`, or skips the test saying why.
#define VELTRIK_XORG_OR_SKIP(name)                                                                                     \
    std::string name##Missing;                                                                                         \
    auto name = ::veltrik::XorgDummyServer::tryStart(&name##Missing);                                                  \
    if (!name) GTEST_SKIP() << name##Missing
