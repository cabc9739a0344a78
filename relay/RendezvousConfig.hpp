#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace veltrik {

// What the rendezvous clients need to reach the service: its base URL (request paths are
// appended to its path) and a clock, callable from any thread, read once per request.
struct RendezvousConfig {
    std::string baseURL;
    std::function<std::chrono::system_clock::time_point()> clock;

    // The base URL built into this program; empty when the build set none, and then the cloud
    // relay is not configured and dials nothing.
    static std::string builtInBaseURL();
    // The built-in base URL with the system clock.
    static RendezvousConfig builtIn();
};

} // namespace veltrik
