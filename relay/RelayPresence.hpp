#pragma once

#include <chrono>
#include <optional>

namespace veltrik {

// Whether the Mac is checked in with the rendezvous service, as the controller side learns it.
struct RelayPresence {
    bool online = false;
    // When the service last saw the Mac; absent when it gave no time.
    std::optional<std::chrono::system_clock::time_point> lastSeen;

    bool operator==(const RelayPresence&) const = default;
};

} // namespace veltrik
