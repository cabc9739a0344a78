/*
 * Starts another program through posix_spawn, and finds this process's own binary through /proc. A
 * launch checks the path, builds argv, sets up descriptors and session, spawns, and then releases
 * the spawn settings whether or not the start worked.
 */
#include "helper/app/ProcessLauncher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

extern char** environ;

namespace veltrik {

std::optional<std::string> launchProgram(const std::string& path, const std::vector<std::string>& arguments,
                                         LaunchOutput output) {
    // A relative path would depend on the current directory; it is turned down before anything is
    // set up.
    if (path.empty() || path.front() != '/') return "not an absolute path: " + path;
    std::vector<char*> argv;
    // argv borrows the strings' own buffers, so `path` and `arguments` must stay unchanged until
    // posix_spawn returns.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // Sockets and files of this process (listeners among them) stay here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 to 2 are left out, so with inherited output the program keeps this process's
    // own.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (output == LaunchOutput::discarded) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session, so that it outlives this process and its terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    const int error = posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and need not set errno.
    if (error != 0) return std::string(std::strerror(error));
    return std::nullopt;
}

std::string ownExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return path.string();
}

} // namespace veltrik
