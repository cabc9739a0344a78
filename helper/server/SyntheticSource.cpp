#include "helper/server/SyntheticSource.hpp"

#include "core/base/HostClock.hpp"
#include "core/video/PixelConverter.hpp"

#include <cairo.h>

#include <charconv>
#include <cmath>

namespace veltrik {

namespace {

struct Rgb { double r, g, b; };
constexpr Rgb background{0.1, 0.12, 0.2};
constexpr Rgb grid{0.18, 0.22, 0.34};
constexpr Rgb square{0.95, 0.35, 0.25};
constexpr Rgb bar{0.3, 0.85, 0.5};

void fillColour(cairo_t* cr, Rgb c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_fill(cr);
}

} // namespace

// The drawing surface and its context, made once per start so a frame allocates nothing.
struct SyntheticSource::Drawing {
    Drawing(int w, int h) : width(w), height(h), converter(w, h, w, h, FrameSource::conversionThreads(w, h)) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cr = cairo_create(surface);
        if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
            cairo_destroy(cr);
            cr = nullptr;
            return;
        }
        cairo_select_font_face(cr, "Helvetica", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    }
    ~Drawing() {
        if (cr) cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }

    // The pattern, in a frame whose origin is the bottom-left corner with y growing upwards.
    void draw(std::int64_t frame) {
        const double W = width, H = height;
        cairo_identity_matrix(cr);
        cairo_translate(cr, 0, H);
        cairo_scale(cr, 1, -1);

        cairo_rectangle(cr, 0, 0, W, H);
        fillColour(cr, background);

        const double s = W / 16 <= 1 ? 1 : W / 16;
        for (double x = 0; x < W; x += s) cairo_rectangle(cr, x, 0, 2, H);
        for (double y = 0; y < H; y += s) cairo_rectangle(cr, 0, y, W, 2);
        fillColour(cr, grid);

        const double q = H / 6;
        cairo_rectangle(cr, (W - q) * double(frame % 240) / 240, 0.45 * H, q, q);
        fillColour(cr, square);

        cairo_rectangle(cr, 0, 0, W * double(frame % 60) / 60, H / 40);
        fillColour(cr, bar);

        char number[24];
        auto end = std::to_chars(number, number + sizeof number, frame).ptr;
        std::string line = "Quorvantel Helper test pattern \xC2\xB7 frame ";
        line.append(number, end);
        line += " \xC2\xB7 allow Screen Recording to see your screen";
        // Text is laid out top-down: undo the flip and place the baseline at 0.8 H from the bottom.
        cairo_identity_matrix(cr);
        cairo_set_font_size(cr, H / 30);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_move_to(cr, H / 30, H - 0.8 * H);
        cairo_show_text(cr, line.c_str());
        cairo_surface_flush(surface);
    }

    int width, height;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    PixelConverter converter;
};

SyntheticSource::SyntheticSource() : queue_(std::make_shared<SerialQueue>("veltrik.synthetic")) {}

SyntheticSource::~SyntheticSource() {
    stop();
    releaseSourceQueue(std::move(queue_));
}

Size SyntheticSource::size() const { return {width_.load(), height_.load()}; }

void SyntheticSource::start(Size size, std::int64_t fps, StartCompletion completion) {
    if (started_.exchange(true) || stopped_.load()) {
        if (completion)
            queue_->post([completion] { completion(std::make_exception_ptr(FrameSourceError(FrameSourceError::Code::stopped))); });
        return;
    }
    width_ = size.width;
    height_ = size.height;
    const auto [w, h] = pictureSize(size);
    const double interval = frameInterval(fps);
    queue_->post([this, w = w, h = h, interval, completion] {
        if (stopped_.load()) {
            if (completion) completion(std::make_exception_ptr(FrameSourceError(FrameSourceError::Code::stopped)));
            return;
        }
        try {
            pool_ = std::make_shared<PixelBufferPool>(PixelFormat::i420, w, h, 5);
            drawing_ = std::make_unique<Drawing>(w, h);
        } catch (const std::exception&) {
            // Without a pool every tick is skipped, as a source that cannot allocate must.
            pool_.reset();
            drawing_.reset();
        }
        timer_ = queue_->every(interval, [this] { renderFrame(); }, 0);
        if (completion) completion(nullptr);
    });
}

void SyntheticSource::stop() {
    if (stopped_.exchange(true)) return;
    // On the queue, which sets the timer: waits for a tick that is drawing right now, and a tick
    // still queued sees the stop. After this no callback runs.
    queue_->runSync([this] { timer_.cancel(); });
    queue_->stop();
}

void SyntheticSource::renderFrame() {
    if (stopped_.load() || !pool_) return;
    std::shared_ptr<PixelBuffer> buffer;
    try {
        buffer = pool_->acquire();
    } catch (const std::exception&) {
        return; // no frame, and the counter stays
    }
    const double captureTime = HostClock::now();
    const std::int64_t n = frame_.load();
    if (drawing_ && drawing_->cr) {
        drawing_->draw(n);
        drawing_->converter.convert(cairo_image_surface_get_data(drawing_->surface),
                                    cairo_image_surface_get_stride(drawing_->surface), *buffer);
    }
    frame_.store(n + 1);
    if (stopped_.load()) return;
    deliverFrame(std::move(buffer), captureTime);
}

} // namespace veltrik
