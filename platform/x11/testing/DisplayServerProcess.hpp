#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace veltrik {

// A display number drawn from a wide range rather than the lowest free one, so that a display a
// test has stopped is not taken over at once by a parallel test's server.
int randomDisplayNumber();

// Starts a display server that reports its display number on file descriptor 3 once it accepts
// connections (`-displayfd 3` among `argv`), searching PATH for argv[0]. Returns ":N" and sets
// `pid`, or nothing (with `pid` -1) when the server exited or did not report within `timeout`.
// Throws std::runtime_error when the program cannot be started at all.
std::optional<std::string> spawnDisplayServer(const std::vector<std::string>& argv, pid_t& pid, double timeout);

// SIGTERM, again until it ends, and SIGKILL after ten seconds; does nothing for a pid of -1, which
// it leaves behind.
void stopDisplayServer(pid_t& pid);

} // namespace veltrik
