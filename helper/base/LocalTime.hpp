#pragma once

#include <chrono>
#include <string>

namespace veltrik {

// A wall-clock time as the support files show it: the pattern "h:mm a zzz" in the user's locale
// and time zone ("3:07 PM UTC").
std::string formatLocalTime(std::chrono::system_clock::time_point time);

} // namespace veltrik
