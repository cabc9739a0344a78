#pragma once

#include <cstdint>

namespace veltrik {

// One display mode as the Big UI planner sees it.
struct BigUIMode {
    std::int32_t id = 0;       // the system's display-mode identifier
    std::int64_t width = 0;    // in points
    std::int64_t height = 0;   // in points
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    bool usable = false;       // usable for the desktop user interface
    double refresh = 0;        // hertz; 0 for displays that report none

    // Fewer points than pixels across.
    bool isHiDPI() const { return width < pixelWidth; }

    bool operator==(const BigUIMode&) const = default;
};

} // namespace veltrik
