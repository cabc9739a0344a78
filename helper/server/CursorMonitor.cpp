/*
 * Samples an X11 pointer from a 60 Hz timer and passes on what changed. The timer's firings post
 * tick to the main executor; tick maps the position for onPosition and, on even counts, has
 * sampleImage fetch the cursor, enlarge it through Cairo and hand it to onImage. The last
 * position, cursor and pixels are kept for comparison until start clears them. An X11Error drops
 * the pointer reader, and ensurePointer opens a new one on a later tick.
 */
#include "helper/server/CursorMonitor.hpp"

#include "platform/x11/X11Pointer.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {

// Ticks without a display before the next attempt to open one (once a second).
constexpr std::int64_t reopenTicks = 60;

// Draws the cursor at twice its size, smoothly, and returns premultiplied RGBA rows.
std::optional<Bytes> renderCursor(const X11CursorImage& cursor, int w, int h) {
    const int sourceStride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, cursor.width);
    std::vector<std::uint32_t> source;
    const std::uint32_t* sourcePixels = cursor.argb.data();
    // Cairo reads a wrapped buffer with its own row stride. Where that differs from the cursor's
    // packed rows, they are copied into a buffer laid out its way, which must outlive the surface
    // made over it.
    if (sourceStride != cursor.width * 4) {
        source.resize(std::size_t(sourceStride / 4) * cursor.height);
        for (int y = 0; y < cursor.height; ++y)
            std::copy_n(cursor.argb.data() + std::size_t(y) * cursor.width, cursor.width,
                        source.data() + std::size_t(y) * (sourceStride / 4));
        sourcePixels = source.data();
    }
    // Both X and Cairo keep premultiplied 0xAARRGGBB words.
    cairo_surface_t* from = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(sourcePixels)), CAIRO_FORMAT_ARGB32, cursor.width,
        cursor.height, sourceStride);
    cairo_surface_t* to = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(to);
    std::optional<Bytes> result;
    // Cairo's create calls return an object in an error state rather than null, so this check
    // covers the target too, and the destroy calls below are valid on failure.
    if (cairo_status(cr) == CAIRO_STATUS_SUCCESS && cairo_surface_status(from) == CAIRO_STATUS_SUCCESS) {
        cairo_scale(cr, double(w) / cursor.width, double(h) / cursor.height);
        cairo_set_source_surface(cr, from, 0, 0);
        cairo_pattern_t* pattern = cairo_get_source(cr);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
        // Pad, so the edges are not blended with transparency outside the image.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_surface_flush(to);
        const unsigned char* data = cairo_image_surface_get_data(to);
        const int stride = cairo_image_surface_get_stride(to);
        Bytes rgba(std::size_t(w) * 4 * std::size_t(h));
        for (int y = 0; y < h; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
            std::uint8_t* out = rgba.data() + std::size_t(y) * w * 4;
            for (int x = 0; x < w; ++x) {
                // Shifting the whole word gives the same channel order on little and big endian
                // machines: 0x80402010 becomes the bytes 40 20 10 80.
                const std::uint32_t p = row[x];
                out[4 * x + 0] = std::uint8_t(p >> 16);
                out[4 * x + 1] = std::uint8_t(p >> 8);
                out[4 * x + 2] = std::uint8_t(p);
                out[4 * x + 3] = std::uint8_t(p >> 24);
            }
        }
        result = std::move(rgba);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(to);
    cairo_surface_destroy(from);
    return result;
}

} // namespace

std::shared_ptr<CursorMonitor> CursorMonitor::create(std::shared_ptr<Executor> main, PointerOpener open) {
    return std::make_shared<CursorMonitor>(std::move(main), std::move(open));
}

CursorMonitor::CursorMonitor(std::shared_ptr<Executor> main, PointerOpener open)
    : main_(std::move(main)), open_(std::move(open)) {
    if (!open_) open_ = [] { return openXcbPointer(); };
}

CursorMonitor::~CursorMonitor() {
    timer_.cancel();
    timerQueue_.reset();
}

void CursorMonitor::start() {
    lastPosition_.reset();
    lastPixels_.reset();
    lastCursor_.reset();
    running_ = true;
    if (timer_.active()) return;
    if (!timerQueue_) timerQueue_ = std::make_unique<SerialQueue>("veltrik.cursor");
    // The timer thread only knocks; the work runs on main. A knock still waiting there absorbs
    // the next ones, so a busy main thread never gets a pile of ticks.
    auto pending = std::make_shared<std::atomic<bool>>(false);
    timer_ = timerQueue_->every(1.0 / 60, [weak = weak_from_this(), main = main_, pending] {
        // exchange returns the old value: true means a posted tick has not begun yet, so this
        // firing is dropped.
        if (pending->exchange(true)) return;
        main->post([weak, pending] {
            // Cleared before the work, so a firing during a long tick can queue the next one.
            pending->store(false);
            auto self = weak.lock();
            if (self && self->running_) self->tick();
        });
    });
}

void CursorMonitor::stop() {
    running_ = false;
    timer_.cancel();
    timer_ = Timer();
}

bool CursorMonitor::ensurePointer() {
    if (pointer_) return true;
    // The first attempt is made at once. If it fails at tick 10, further ones are refused until
    // tick 70.
    if (triedOpen_ && tick_ - lastOpenTick_ < reopenTicks) return false;
    triedOpen_ = true;
    lastOpenTick_ = tick_;
    try {
        pointer_ = open_();
    } catch (const X11Error&) {
        pointer_.reset();
    }
    return pointer_ != nullptr;
}

void CursorMonitor::tick() {
    if (ensurePointer()) {
        try {
            if (auto location = pointer_->position()) {
                // X has a top-left origin like the mapping, so only the mapping applies.
                const Point p = mapping.videoPoint(*location);
                // Compared after mapping, so a changed mapping is reported even when the pointer
                // rests.
                if (!lastPosition_ || *lastPosition_ != p) {
                    lastPosition_ = p;
                    if (onPosition) onPosition(p.x, p.y);
                }
            }
        } catch (const X11Error&) {
            pointer_.reset();
        }
    }
    // Counted without a pointer as well, since the wait before reopening is measured in ticks.
    ++tick_;
    if (tick_ % 2 == 0) sampleImage();
}

void CursorMonitor::sampleImage() {
    if (!pointer_) return;
    std::optional<X11CursorImage> cursor;
    try {
        cursor = pointer_->cursorImage();
    } catch (const X11Error&) {
        pointer_.reset();
        return;
    }
    // renderCursor reads width x height words, so an image whose buffer does not match is left
    // out.
    if (!cursor || cursor->argb.size() != std::size_t(cursor->width) * cursor->height) return;
    // A 24 pixel side becomes 48. Above 256 pixels a side passes maxImageSide, and the cursor is
    // not reported.
    const int w = int(std::ceil(imageScale * cursor->width));
    const int h = int(std::ceil(imageScale * cursor->height));
    if (w < 1 || w > maxImageSide || h < 1 || h > maxImageSide) return;
    // The same source pixels draw the same bytes: nothing new to report.
    if (lastPixels_ && lastCursor_ && lastCursor_->width == cursor->width && lastCursor_->height == cursor->height &&
        lastCursor_->argb == cursor->argb)
        return;
    std::optional<Bytes> pixels = renderCursor(*cursor, w, h);
    if (!pixels) return;
    // Kept even if the drawn bytes turn out equal, so the next sample of this cursor skips the
    // drawing.
    lastCursor_ = std::move(cursor);
    if (lastPixels_ && *lastPixels_ == *pixels) return;
    lastPixels_ = *pixels;
    // Keeps the hot spot inside the image: on a 48 pixel side, 46 stays 46 and 60 becomes 47.
    auto clampHot = [](double hot, int side) {
        return std::uint16_t(std::floor(std::max(std::min(hot, double(side - 1)), 0.0)));
    };
    HelperCursorImage image;
    image.width = std::uint16_t(w);
    image.height = std::uint16_t(h);
    image.hotX = clampHot(imageScale * lastCursor_->xhot, w);
    image.hotY = clampHot(imageScale * lastCursor_->yhot, h);
    image.scale = imageScale;
    image.rgba = std::move(*pixels);
    if (onImage) onImage(image);
}

} // namespace veltrik
