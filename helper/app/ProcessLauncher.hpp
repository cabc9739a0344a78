#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veltrik {

// Starts `path` with `arguments` (argv[1] on; argv[0] is the path) in a session of its own,
// without a shell and without a PATH search, and does not wait for it. The problem when it could
// not be started.
std::optional<std::string> launchProgram(const std::string& path, const std::vector<std::string>& arguments);

// This process's own executable as an absolute path; empty when the system does not tell.
std::string ownExecutablePath();

} // namespace veltrik
