#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace veltrik {

// The console flag: written once at start-up before any other thread exists, read afterwards.
extern bool consoleLogging;

// One time-stamped diagnostic line on standard output, only with the console flag on.
void debugLog(std::string_view message);
// The permissions log: the system log (category "Permissions") and, with the flag on, the console.
void permissionsLog(std::string_view message);
// The same two-channel scheme for another category (for example "BigUI").
void categoryLog(std::string_view category, std::string_view message);

// "[%.3f] " with a point as the decimal separator whatever the locale.
std::string consoleTimestamp(double seconds);
// Where console lines go; standard output unless a test redirects it.
void setConsoleStream(std::FILE* stream);

} // namespace veltrik
