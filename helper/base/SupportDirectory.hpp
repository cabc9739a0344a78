#pragma once

#include <filesystem>

namespace veltrik {

// The helper's data folder, $XDG_DATA_HOME/VeltrikHelper (~/.local/share/VeltrikHelper when that
// is unset or not absolute). Created with its missing parents, readable only by the user, on every
// call; a failure to create it is ignored and the path returned all the same, so writes into it
// fail on their own.
std::filesystem::path supportDirectory();

} // namespace veltrik
