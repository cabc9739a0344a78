#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veltrik {

// What a started program's standard input, output and error are.
enum class LaunchOutput {
    inherited, // this process's
    discarded, // /dev/null: a program started for good must not hold a terminal or a pipe open
};

// Starts `path` with `arguments` (argv[1] on; argv[0] is the path) in a session of its own,
// without a shell and without a PATH search, and does not wait for it. The problem when it could
// not be started.
std::optional<std::string> launchProgram(const std::string& path, const std::vector<std::string>& arguments,
                                         LaunchOutput output = LaunchOutput::inherited);

// This process's own executable as an absolute path; empty when the system does not tell.
std::string ownExecutablePath();

} // namespace veltrik
