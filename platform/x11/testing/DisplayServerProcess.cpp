#include "platform/x11/testing/DisplayServerProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace veltrik {

int randomDisplayNumber() {
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937 random(unsigned(getpid()) * 2654435761u + counter++ * 40503u +
                                            unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
    return 200 + int(random() % 60000);
}

std::optional<std::string> spawnDisplayServer(const std::vector<std::string>& argv, pid_t& pid, double timeout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end becomes fd 3 in the child, without close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const int rc = posix_spawnp(&pid, args.at(0).c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid = -1;
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    // The server writes its display number once it accepts connections; one whose number is taken exits.
    std::string reported;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (reported.empty() || reported.back() != '\n') {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        reported.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    if (reported.empty() || reported.back() != '\n') {
        stopDisplayServer(pid);
        return std::nullopt;
    }
    reported.pop_back();
    return ":" + reported;
}

void stopDisplayServer(pid_t& pid) {
    if (pid <= 0) return;
    // The server can miss a SIGTERM that arrives just before it goes back to waiting for clients,
    // and with none left it then waits forever: ask again until it goes, then make it go.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 20; ++i) {
            if (waitpid(pid, &status, WNOHANG) != 0) {
                pid = -1;
                return;
            }
            usleep(25'000);
        }
        if (std::chrono::steady_clock::now() >= giveUp) break;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

} // namespace veltrik
