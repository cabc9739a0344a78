/*
 * Splits an area into the panel shown, the remote picture and the controls. layout picks a panel
 * from the mode and preset, sizes it with trueSize when the points per inch allow it and with
 * aspectFit otherwise, then cuts it by height. Unusable numbers become zero sizes, and layout
 * takes such a zero from trueSize as the signal to fall back to fitting.
 */
#include "core/client/DeviceLayout.hpp"

#include "core/client/KivMetrics.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {

bool positive(double v) { return v > 0 && std::isfinite(v); }

struct Panel {
    double diagonal;
    double aspect;
};

} // namespace

// Width is aspect × height, so the diagonal is height × sqrt(aspect² + 1), solved here for the
// height: diagonal 5, aspect 0.75 and 160 points per inch give 800 / 1.25 = 640 high and 480 wide.
Size DeviceLayout::trueSize(double diagonal, double aspect, double pointsPerInch) {
    if (!positive(diagonal) || !positive(aspect)) return Size::zero();
    const double height = positive(pointsPerInch) ? diagonal * pointsPerInch / std::sqrt(aspect * aspect + 1) : 0;
    return {aspect * height, height};
}

Rect DeviceLayout::aspectFit(double aspect, Size in) {
    if (!positive(in.width) || !positive(in.height) || !positive(aspect)) return {};
    // A shape narrower than the area is limited by height, else by width: aspect 0.5 in 400 by 400
    // gives 200 by 400.
    const Size size = aspect < in.width / in.height ? Size{in.height * aspect, in.height}
                                                    : Size{in.width, in.width / aspect};
    return {{(in.width - size.width) * 0.5, (in.height - size.height) * 0.5}, size};
}

DeviceLayout DeviceLayout::layout(FoldMode mode, KivPreset preset, std::optional<double> pointsPerInch, Size in) {
    const double w = in.width, h = in.height;
    if (!positive(w) || !positive(h)) return {};

    Rect active{{0, 0}, in};
    // The closed phone always shows its outer panel.
    if (mode == FoldMode::closed || preset != KivPreset::native) {
        const Panel panel = mode == FoldMode::closed || preset == KivPreset::outer
                                ? Panel{KivMetrics::outerDiagonal, KivMetrics::outerAspect}
                                : Panel{KivMetrics::innerDiagonal, KivMetrics::innerAspect};
        const Size real = pointsPerInch ? trueSize(panel.diagonal, panel.aspect, *pointsPerInch) : Size::zero();
        if (positive(real.width) && positive(real.height)) {
            // Real size when it fits, shrunk uniformly when not, never enlarged.
            const double s = std::min({h / real.height, w / real.width, 1.0});
            const Size size{real.width * s, real.height * s};
            active = {{(w - size.width) * 0.5, (h - size.height) * 0.5}, size};
        } else {
            active = aspectFit(panel.aspect, in);
        }
    }

    const double x = active.origin.x, y = active.origin.y, aw = active.size.width, ah = active.size.height;
    double remoteHeight = ah, controlsHeight = 0;
    if (mode == FoldMode::laptopPose) {
        remoteHeight = ah * 0.5;
        // Taking the remainder keeps the two parts adding up to the panel's height.
        controlsHeight = ah - remoteHeight;
    } else if (mode == FoldMode::closed) {
        controlsHeight = ah * KivMetrics::controlsShare;
        remoteHeight = ah - controlsHeight;
    }
    return {active, {{x, y}, {aw, remoteHeight}}, {{x, y + remoteHeight}, {aw, controlsHeight}}};
}

} // namespace veltrik
