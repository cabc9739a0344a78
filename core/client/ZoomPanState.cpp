/*
 * Tracks how a framebuffer picture is scaled and placed inside a view. The scale is the fit scale,
 * worked out afresh from the two sizes, times zoom_, and pan_ is the offset from the centred
 * position. Changes to either end in clampToView, which brings them back within their limits, and
 * transform() packs the result for coordinate mapping.
 */
#include "core/client/ZoomPanState.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool positive(Size s) { return s.width > 0 && s.height > 0 && std::isfinite(s.width) && std::isfinite(s.height); }

// Keeps the picture covering the view along one axis, or centred when it fits within half a point.
double clampedPan(double view, double picture, double pan) {
    // Returning here also keeps slack negative, as std::clamp needs its bounds in order. For a
    // view of 800 and a picture of 1000, slack is -200 and half is -100, so a pan of 150 is cut to
    // 100, where the picture's left edge meets the view's.
    if (picture <= view + 0.5) return 0;
    const double slack = view - picture;
    const double half = slack * 0.5;
    const double origin = std::clamp(half + pan, slack, 0.0);
    return origin - half;
}

} // namespace

ZoomPanState::ZoomPanState(Size viewSize, Size framebufferSize, double zoom, Point pan, double minZoom,
                           double maxZoom)
    : viewSize_(viewSize), framebufferSize_(framebufferSize), zoom_(zoom), pan_(pan),
      // A limit that is not a number would let the zoom become one.
      minZoom_(std::isfinite(minZoom) ? minZoom : defaultMinZoom),
      maxZoom_(std::isfinite(maxZoom) ? maxZoom : defaultMaxZoom) {
    if (maxZoom_ < minZoom_) maxZoom_ = minZoom_;
    clampToView();
}

void ZoomPanState::setViewSize(Size size) {
    viewSize_ = size;
    clampToView();
}

void ZoomPanState::setFramebufferSize(Size size) {
    framebufferSize_ = size;
    clampToView();
}

// The smaller ratio lets the whole picture fit: 1600 by 900 in a view of 800 by 600 gives 0.5.
// Zero means that a size is unusable, and callers test for it.
double ZoomPanState::fitScale() const {
    if (!positive(viewSize_) || !positive(framebufferSize_)) return 0;
    return std::min(viewSize_.width / framebufferSize_.width, viewSize_.height / framebufferSize_.height);
}

Size ZoomPanState::contentSize() const {
    const double s = displayScale();
    return {framebufferSize_.width * s, framebufferSize_.height * s};
}

Point ZoomPanState::contentOrigin() const {
    const Size content = contentSize();
    return {(viewSize_.width - content.width) * 0.5 + pan_.x, (viewSize_.height - content.height) * 0.5 + pan_.y};
}

CoordinateTransform ZoomPanState::transform() const {
    return {viewSize_, framebufferSize_, contentOrigin(), displayScale()};
}

void ZoomPanState::zoom(double factor, Point anchor) {
    if (!(factor > 0) || !std::isfinite(factor) || !finite(anchor) || !(fitScale() > 0)) return;
    // The pixel under the anchor must be read before zoom_ changes; the pan is then solved to put
    // it back there. With a view of 800, a framebuffer of 1600 and zoom 1, anchor 200 is pixel
    // 400. Doubling gives s = 1 and a pan of 200, so the origin is -200 and pixel 400 is at 200
    // again.
    const Point f = transform().framebufferPoint(anchor);
    zoom_ = std::min(maxZoom_, std::max(minZoom_, factor * zoom_));
    const double s = fitScale() * zoom_;
    if (s > 0) {
        const Size content = contentSize();
        pan_ = {anchor.x - f.x * s - (viewSize_.width - content.width) * 0.5,
                anchor.y - f.y * s - (viewSize_.height - content.height) * 0.5};
    }
    clampToView();
}

void ZoomPanState::pan(Point by) {
    if (!finite(by)) return;
    pan_ = pan_ + by;
    clampToView();
}

// Sets the zoom outright instead of multiplying it. A point near the picture's edge may end up off
// centre, because clampToView keeps the view covered.
void ZoomPanState::center(Point framebuffer, double zoom) {
    if (!std::isfinite(zoom) || !finite(framebuffer) || !(fitScale() > 0)) return;
    zoom_ = std::min(maxZoom_, std::max(minZoom_, zoom));
    const double s = fitScale() * zoom_;
    if (s > 0) {
        const Size content = contentSize();
        pan_ = {viewSize_.width * 0.5 - framebuffer.x * s - (viewSize_.width - content.width) * 0.5,
                viewSize_.height * 0.5 - framebuffer.y * s - (viewSize_.height - content.height) * 0.5};
    }
    clampToView();
}

void ZoomPanState::reset() {
    zoom_ = std::min(maxZoom_, std::max(minZoom_, 1.0));
    pan_ = Point::zero();
    clampToView();
}

void ZoomPanState::clampToView() {
    if (!std::isfinite(zoom_)) zoom_ = std::max(minZoom_, 1.0);
    zoom_ = std::min(maxZoom_, std::max(minZoom_, zoom_));
    // A pan that is not a number cannot be kept; that axis is centred instead.
    if (!std::isfinite(pan_.x)) pan_.x = 0;
    if (!std::isfinite(pan_.y)) pan_.y = 0;
    const double scale = fitScale() * zoom_;
    // Without a usable scale no pan has a meaning, so it is dropped, while the zoom is kept for
    // when the sizes become valid.
    if (!(scale > 0) || !std::isfinite(scale) || !(viewSize_.width > 0) || !(viewSize_.height > 0)) {
        pan_ = Point::zero();
        return;
    }
    pan_ = {clampedPan(viewSize_.width, framebufferSize_.width * scale, pan_.x),
            clampedPan(viewSize_.height, framebufferSize_.height * scale, pan_.y)};
}

} // namespace veltrik
