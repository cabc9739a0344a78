#pragma once

#include <cstdint>
#include <optional>

namespace veltrik {

// Counts the distinct hello attempts of a connection; a repeated attempt counts once.
struct ConnectionHelloCounter {
    std::int64_t count = 0;
    std::optional<std::int64_t> lastAttempt;

    bool record(std::int64_t attempt) {
        if (lastAttempt == attempt) return false;
        lastAttempt = attempt;
        ++count;
        return true;
    }

    bool operator==(const ConnectionHelloCounter&) const = default;
};

} // namespace veltrik
