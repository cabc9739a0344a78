#include "platform/x11/testing/XvfbServer.hpp"

#include "platform/x11/XcbConnection.hpp"

#include <xcb/xtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace veltrik {

namespace {

std::vector<std::string> environmentWith(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

} // namespace

XvfbServer::XvfbServer(int width, int height, int depth, const std::vector<std::string>& extraArguments) {
    // Each server takes a display number of its own from a wide range rather than the lowest free
    // one, so a display a test has stopped is not taken over at once by a parallel test's server.
    static std::atomic<unsigned> counter{0};
    std::mt19937 random(unsigned(getpid()) * 2654435761u + counter++ * 40503u +
                        unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int number = 200 + int(random() % 60000);
        if (launch(number, width, height, depth, extraArguments)) return;
    }
    throw std::runtime_error("Xvfb did not report a display");
}

bool XvfbServer::launch(int number, int width, int height, int depth, const std::vector<std::string>& extraArguments) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end becomes fd 3 in the child, without close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", ":" + std::to_string(number), "-displayfd", "3", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth),
                                     "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    auto argv = pointers(args);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
    }
    // Xvfb writes its display number once it accepts connections; one whose number is taken exits.
    std::string reported;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reported.empty() || reported.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        reported.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    if (reported.empty() || reported.back() != '\n') {
        stop();
        return false;
    }
    reported.pop_back();
    display_ = ":" + reported;
    return true;
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

int XvfbServer::run(const std::vector<std::string>& argv) const {
    auto args = argv;
    auto env = environmentWith(display_);
    auto argp = pointers(args);
    auto envp = pointers(env);
    pid_t child = -1;
    if (posix_spawnp(&child, args.at(0).c_str(), nullptr, nullptr, argp.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void XvfbServer::movePointer(int x, int y) const {
    auto x11 = XcbConnection::open(display_);
    xcb_connection_t* c = x11->get();
    x11->requireExtension(&xcb_test_id, "XTEST");
    x11->check(xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x11->root(), std::int16_t(x),
                                           std::int16_t(y), 0),
               "XTestFakeInput");
    // A round trip after the request means the server has moved the pointer.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

} // namespace veltrik
