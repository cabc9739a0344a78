#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrik {

// The helper's data folder, $XDG_DATA_HOME/VeltrikHelper (~/.local/share/VeltrikHelper when that
// is unset or not absolute). Created with its missing parents, readable only by the user, on every
// call; a failure to create it is ignored and the path returned all the same, so writes into it
// fail on their own.
std::filesystem::path supportDirectory();

// Replaces the file `name` in the support folder with `text`, atomically and readable only by the
// user (some of these files hold the pairing code). Returns the problem, or nothing on success.
std::optional<std::string> writeSupportFile(std::string_view name, std::string_view text);

} // namespace veltrik
