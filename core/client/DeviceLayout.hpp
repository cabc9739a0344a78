#pragma once

#include "core/base/Geometry.hpp"
#include "core/client/FoldMode.hpp"
#include "core/client/KivPreset.hpp"

#include <optional>

namespace veltrik {

// The controller's area split as a foldable phone's active panel: the part showing the remote
// screen and the part holding the controls (height 0 when there are none). Points.
struct DeviceLayout {
    Rect activeBounds;
    Rect remoteRect;
    Rect controlsRect;

    // The panel at its real size when the screen's points per inch are known and it fits, shrunk
    // uniformly when it does not, else fitted to the area; centred, then split by the fold.
    // An empty or non-finite area gives all-zero rectangles.
    static DeviceLayout layout(FoldMode mode, KivPreset preset, std::optional<double> pointsPerInch, Size in);

    // A panel's size in points at its real size; (0, 0) for a diagonal or aspect that is not
    // positive and finite, a height of 0 for such a points-per-inch figure.
    static Size trueSize(double diagonal, double aspect, double pointsPerInch);

    // The largest rectangle of the aspect centred in the size; zero for a side or an aspect that
    // is not positive and finite.
    static Rect aspectFit(double aspect, Size in);

    bool operator==(const DeviceLayout&) const = default;
};

} // namespace veltrik
