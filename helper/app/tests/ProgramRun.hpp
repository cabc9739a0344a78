#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace veltrik::testing {

// What a finished program left behind.
struct ProgramResult {
    int status = -1; // exit status; -1 when it did not exit by itself
    std::string out, err;
    bool timedOut = false;
};

// The helper executable of this build.
inline std::string helperExecutable() {
    const char* dir = std::getenv("VELTRIK_BINARY_DIR");
    if (!dir || !*dir) throw std::runtime_error("VELTRIK_BINARY_DIR is not set (run the tests through ctest)");
    return std::string(dir) + "/helper/app/veltrik-helper";
}

using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// A program's arguments and environment as posix_spawn takes them, with the strings they point at.
struct SpawnArguments {
    // The environment is this process's, changed by `environment` (a value sets the variable,
    // nothing removes it).
    SpawnArguments(std::vector<std::string> arguments, const EnvironmentChanges& environment)
        : argStrings(std::move(arguments)) {
        std::map<std::string, std::string> variables;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // Under the leak checker: fontconfig's process-wide caches (the test pattern's text) are
        // never freed, by design, and are not ours to report.
        if (const char* source = std::getenv("VELTRIK_SOURCE_DIR"); source && !variables.count("LSAN_OPTIONS"))
            variables["LSAN_OPTIONS"] = std::string("suppressions=") + source + "/helper/app/tests/leaks.supp";
        for (const auto& [name, value] : environment) {
            if (value)
                variables[name] = *value;
            else
                variables.erase(name);
        }
        for (const auto& [name, value] : variables) envStrings.push_back(name + "=" + value);
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& s : argStrings) args.push_back(s.data());
        args.push_back(nullptr);
    }
    SpawnArguments(const SpawnArguments&) = delete;
    SpawnArguments& operator=(const SpawnArguments&) = delete;

    std::vector<std::string> argStrings, envStrings;
    std::vector<char*> args, envp;
};

// Runs a program with this process's environment changed by `environment` and collects both
// outputs. A program still running after the (generous) limit is killed and reported as timed out.
inline ProgramResult runProgram(const std::vector<std::string>& argv, const EnvironmentChanges& environment = {},
                                std::chrono::seconds limit = std::chrono::seconds(180)) {
    SpawnArguments spawn(argv, environment);
    auto& args = spawn.args;
    auto& envp = spawn.envp;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Sockets of a helper running in this process must not live on in the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    ProgramResult result;
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "could not start " + argv[0];
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, int(std::min<long long>(left.count(), 1000))) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, std::size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    return result;
}

} // namespace veltrik::testing
