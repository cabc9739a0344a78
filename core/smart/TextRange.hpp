#pragma once

#include <cstdint>

namespace veltrik {

// A range of a text in UTF-16 code units, the unit of accessibility text ranges.
struct TextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;

    std::int64_t end() const { return location + length; }
    bool operator==(const TextRange&) const = default;
};

} // namespace veltrik
