#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace veltrik {

// A private Xvfb for tests: started on a free display number drawn from a wide range, stopped on
// destruction.
class XvfbServer {
public:
    // Starts Xvfb with one screen of width × height × depth and waits (up to a generous deadline)
    // until it accepts connections. Throws std::runtime_error when it cannot start.
    explicit XvfbServer(int width = 1280, int height = 720, int depth = 24,
                        const std::vector<std::string>& extraArguments = {});
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", for XcbConnection::open or $DISPLAY.
    const std::string& display() const { return display_; }
    // The server's process, for tests that stop and continue it.
    pid_t pid() const { return pid_; }
    // Ends the server (SIGTERM, then waits for it); safe to call more than once.
    void stop();

    // Runs a program (searched in PATH) with DISPLAY set to this server and waits for it;
    // returns its exit status, or -1 when it could not run.
    int run(const std::vector<std::string>& argv) const;
    // Moves the pointer with XTest, as a user's mouse would, and waits until the server did it.
    void movePointer(int x, int y) const;

private:
    bool launch(int number, int width, int height, int depth, const std::vector<std::string>& extraArguments);

    pid_t pid_ = -1;
    std::string display_;
};

} // namespace veltrik
