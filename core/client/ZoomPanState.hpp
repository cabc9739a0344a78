#pragma once

#include "core/base/Geometry.hpp"
#include "core/client/CoordinateTransform.hpp"

namespace veltrik {

// The user's zoom and pan over the letterboxed picture. A picture larger than the view always
// covers it; one that fits is centred. Everything changes through the size setters and the
// operations, which keep those rules.
class ZoomPanState {
public:
    static constexpr double defaultMinZoom = 1.0;
    static constexpr double defaultMaxZoom = 8.0;

    // maxZoom is raised to minZoom when lower; a zoom that is not finite becomes max(minZoom, 1).
    // A zoom limit that is not finite is replaced by the default one.
    ZoomPanState(Size viewSize, Size framebufferSize, double zoom = 1, Point pan = {},
                 double minZoom = defaultMinZoom, double maxZoom = defaultMaxZoom);

    Size viewSize() const { return viewSize_; }
    Size framebufferSize() const { return framebufferSize_; }
    double zoom() const { return zoom_; }
    Point pan() const { return pan_; }
    double minZoom() const { return minZoom_; }
    double maxZoom() const { return maxZoom_; }
    void setViewSize(Size size);
    void setFramebufferSize(Size size);

    // View points per framebuffer pixel at zoom 1; 0 unless all four sides are positive.
    double fitScale() const;
    double displayScale() const { return fitScale() * zoom_; }
    Size contentSize() const;
    Point contentOrigin() const;
    CoordinateTransform transform() const;

    // Zooms by the factor keeping the anchor's framebuffer point under it; a factor that is not
    // positive and finite, or an empty size, changes nothing.
    void zoom(double factor, Point anchor);
    // Pans by view points; components that are not finite change nothing.
    void pan(Point by);
    // Sets the zoom and puts the framebuffer point in the middle of the view.
    void center(Point framebuffer, double zoom);
    void reset();

    bool operator==(const ZoomPanState&) const = default;

private:
    void clampToView();

    Size viewSize_;
    Size framebufferSize_;
    double zoom_ = 1;
    Point pan_;
    double minZoom_ = defaultMinZoom;
    double maxZoom_ = defaultMaxZoom;
};

} // namespace veltrik
