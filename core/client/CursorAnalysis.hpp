#pragma once

#include "core/client/CursorKind.hpp"

#include <cstdint>
#include <string>

namespace veltrik {

// Measurements of a cursor picture's opaque shape and the verdict drawn from them.
struct CursorAnalysis {
    CursorKind kind;
    std::int64_t width = 0, height = 0; // the picture's size, as passed in
    std::int64_t hotX = 0, hotY = 0;    // the hot spot, as passed in
    std::int64_t boxWidth = 0, boxHeight = 0; // bounding box of the opaque pixels
    std::int64_t opaquePixels = 0;
    double hotspotOffset = 1; // hot spot from the box centre, as a fraction of the box size
    double symmetry = 0;      // share of opaque pixels whose mirror through the box centre is opaque
    double elongation = 1;    // larger over smaller principal second moment
    double angle = 0;         // major axis in degrees, (-90, 90], y downward
    double endRatio = 1;      // thickness of the ends over the thickest part

    // Nothing to measure.
    static CursorAnalysis empty(std::int64_t width, std::int64_t height, std::int64_t hotX, std::int64_t hotY);

    // One line for logs; numbers are formatted the same in every locale.
    std::string summary() const;

    bool operator==(const CursorAnalysis&) const = default;
};

} // namespace veltrik
