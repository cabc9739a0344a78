/*
 * Starts Xvfb on randomly drawn display numbers until one comes up, then points helper programs
 * and pointer moves at it. The constructor drives launch, which fills pid_ and display_ on
 * success; run and movePointer rely on display_, while stop, which the destructor also calls,
 * hands pid_ to stopDisplayServer.
 */
#include "platform/x11/testing/XvfbServer.hpp"

#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/DisplayServerProcess.hpp"

#include <xcb/xtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace veltrik {

namespace {

// The inherited DISPLAY is dropped so that the child finds a single entry. The 8 characters
// compared include the equals sign, which keeps variables whose names merely begin with DISPLAY.
std::vector<std::string> environmentWith(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    return env;
}

// The result borrows the strings' buffers, so they must outlive it unchanged; the closing null
// ends the list for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

} // namespace

XvfbServer::XvfbServer(int width, int height, int depth, const std::vector<std::string>& extraArguments) {
    for (int attempt = 0; attempt < 20; ++attempt)
        if (launch(randomDisplayNumber(), width, height, depth, extraArguments)) return;
    throw std::runtime_error("Xvfb did not report a display");
}

bool XvfbServer::launch(int number, int width, int height, int depth, const std::vector<std::string>& extraArguments) {
    // Without -noreset the server would reset when its last client leaves, losing what a program
    // run earlier had set, such as the root colour.
    std::vector<std::string> args = {"Xvfb", ":" + std::to_string(number), "-displayfd", "3", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth),
                                     "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    auto display = spawnDisplayServer(args, pid_, 60);
    if (!display) return false;
    display_ = *display;
    return true;
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() { stopDisplayServer(pid_); }

int XvfbServer::run(const std::vector<std::string>& argv) const {
    auto args = argv;
    auto env = environmentWith(display_);
    auto argp = pointers(args);
    auto envp = pointers(env);
    pid_t child = -1;
    if (posix_spawnp(&child, args.at(0).c_str(), nullptr, nullptr, argp.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    // A child ended by a signal has no exit status and gives -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void XvfbServer::movePointer(int x, int y) const {
    auto x11 = XcbConnection::open(display_);
    xcb_connection_t* c = x11->get();
    x11->requireExtension(&xcb_test_id, "XTEST");
    // Detail 0 makes the coordinates absolute, not an offset from the present position.
    x11->check(xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x11->root(), std::int16_t(x),
                                           std::int16_t(y), 0),
               "XTestFakeInput");
    // A round trip after the request means the server has moved the pointer.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

} // namespace veltrik
