#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

// A bounded list of time-stamped lines for the controller's diagnostic view of smart selection.
struct SmartLog {
    static constexpr std::size_t limit = 300;

    std::vector<std::string> entries; // oldest first

    // Adds "HH:mm:ss.SSS" in local time, two spaces and the message; the oldest entries go beyond
    // the limit.
    void append(std::string_view message, std::chrono::system_clock::time_point time);
    // The entries joined with line feeds.
    std::string text() const;
    void clear() { entries.clear(); }

    bool operator==(const SmartLog&) const = default;
};

} // namespace veltrik
