#pragma once

#include "core/base/Geometry.hpp"

#include <optional>

namespace veltrik {

// The outline of the foldable's panel in its container, in points.
struct KivPreviewFrame {
    Rect rect; // whole-number origin and size
    double cornerRadius = 0;
    bool shrunkToFit = false; // a true-size preview did not fit
    std::optional<double> pointsPerInch; // the scale of a true-size preview shown at real size

    bool operator==(const KivPreviewFrame&) const = default;
};

} // namespace veltrik
