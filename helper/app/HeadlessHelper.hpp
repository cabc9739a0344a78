#pragma once

#include "helper/base/HelperOptions.hpp"

#include <string>
#include <vector>

namespace veltrik {

// The helper without its menu: a Qt core application running the controller until it quits.
// Owns the bus name; when another helper already owns it, asks that one to show its window and
// returns 0. `arguments` are the process's, program path first.
int runHeadlessHelper(const std::vector<std::string>& arguments, const HelperOptions& options);

} // namespace veltrik
