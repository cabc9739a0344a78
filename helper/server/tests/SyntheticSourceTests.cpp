#include "helper/server/SyntheticSource.hpp"
#include "core/base/HostClock.hpp"
#include "helper/server/tests/CallbackGate.hpp"
#include "helper/server/tests/YuvSampling.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

const Yuv backgroundColour = bt601(0.1, 0.12, 0.2);
const Yuv gridColour = bt601(0.18, 0.22, 0.34);
const Yuv squareColour = bt601(0.95, 0.35, 0.25);
const Yuv barColour = bt601(0.3, 0.85, 0.5);

// Collects the frames a source delivers, keeping those asked for by number.
struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> times;
    std::map<std::int64_t, PixelBufferRef> kept;
    std::vector<std::int64_t> wanted;

    FrameSource::FrameCallback callback() {
        return [this](const PixelBufferRef& b, double t) {
            std::lock_guard lock(mutex);
            const auto n = std::int64_t(times.size());
            for (auto w : wanted)
                if (w == n) kept[n] = b;
            times.push_back(t);
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return times.size() >= count; });
    }
};

// The test pattern checked pixel by pixel against a model of its geometry, built from the pattern's
// definition alone: which shape covers each pixel wholly, in drawing order. Pixels that a shape
// edge only partly covers are left out (antialiasing).
// A copy of one delivered picture's planes.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y, cb, cr;
    double captureTime = 0, arrival = 0;
    int luma(int x, int row) const { return y[std::size_t(row) * width + x]; }
    int blue(int cx, int cy) const { return cb[std::size_t(cy) * (width / 2) + cx]; }
    int red(int cx, int cy) const { return cr[std::size_t(cy) * (width / 2) + cx]; }
};

Picture copy(const PixelBuffer& b) {
    Picture p;
    p.width = b.width();
    p.height = b.height();
    auto take = [&](int plane, int w, int h, std::vector<std::uint8_t>& out) {
        out.resize(std::size_t(w) * h);
        for (int r = 0; r < h; ++r) std::memcpy(out.data() + std::size_t(r) * w, b.plane(plane) + std::size_t(r) * b.stride(plane), std::size_t(w));
    };
    take(0, p.width, p.height, p.y);
    take(1, p.width / 2, p.height / 2, p.cb);
    take(2, p.width / 2, p.height / 2, p.cr);
    return p;
}

// Runs a source until the frames asked for have come, keeping copies of those.
std::map<std::int64_t, Picture> run(Size size, std::int64_t fps, const std::set<std::int64_t>& wanted,
                                    std::string* threadName = nullptr) {
    SyntheticSource source;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int64_t, Picture> kept;
    std::int64_t delivered = 0;
    const std::int64_t last = *wanted.rbegin();
    source.setOnFrame([&](const PixelBufferRef& b, double t) {
        const double arrival = HostClock::now();
        std::lock_guard lock(mutex);
        if (wanted.count(delivered)) {
            Picture p = copy(*b);
            p.captureTime = t;
            p.arrival = arrival;
            kept[delivered] = std::move(p);
        }
        if (threadName && delivered == 0) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            *threadName = name;
        }
        ++delivered;
        changed.notify_all();
    });
    source.start(size, fps, {});
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return delivered > last; }));
    }
    source.setOnFrame(nullptr);
    source.stop();
    return kept;
}

// What covers one pixel: a shape index, or -1 where an edge passes through it.
struct Area { double x0, y0, x1, y1; int shape; };
enum Shape { background = 0, grid = 1, square = 2, bar = 3 };

// The shapes of frame n in drawing order, in a frame with its origin at the bottom-left, y up.
std::vector<Area> shapes(double W, double H, std::int64_t n) {
    std::vector<Area> r{{0, 0, W, H, background}};
    const double s = W / 16 <= 1 ? 1 : W / 16;
    for (double x = 0; x < W; x += s) r.push_back({x, 0, x + 2, H, grid});
    for (double y = 0; y < H; y += s) r.push_back({0, y, W, y + 2, grid});
    const double q = H / 6, sx = (W - q) * double(n % 240) / 240, sy = 0.45 * H;
    r.push_back({sx, sy, sx + q, sy + q, square});
    const double bw = W * double(n % 60) / 60;
    if (bw > 0) r.push_back({0, 0, bw, H / 40, bar});
    return r;
}

// For every pixel (rows counted from the top) the shape wholly covering it, or -1 where an edge
// passes through it and blends it with what lies below. Shapes later in the list cover earlier ones.
std::vector<int> coverage(const std::vector<Area>& rects, int W, int H) {
    std::vector<int> cover(std::size_t(W) * H, -1);
    for (const auto& r : rects) {
        const int x0 = std::max(0, int(std::floor(r.x0))), x1 = std::min(W, int(std::ceil(r.x1)));
        const int b0 = std::max(0, int(std::floor(r.y0))), b1 = std::min(H, int(std::ceil(r.y1)));
        for (int b = b0; b < b1; ++b) {
            const double iy = std::min(b + 1.0, r.y1) - std::max(double(b), r.y0);
            if (iy <= 0) continue;
            int* row = &cover[std::size_t(H - 1 - b) * W];
            for (int x = x0; x < x1; ++x) {
                const double ix = std::min(x + 1.0, r.x1) - std::max(double(x), r.x0);
                if (ix <= 0) continue;
                row[x] = ix >= 1 && iy >= 1 ? r.shape : -1;
            }
        }
    }
    return cover;
}

// The text line as the pattern draws it: white, size H/30, baseline at H/30 from the left and
// 0.8 H from the bottom. Returns the coverage (0...1) of each pixel.
std::vector<double> textCoverage(int W, int H, std::int64_t n) {
    const std::string line = "Quorvantel Helper test pattern \u00B7 frame " + std::to_string(n) +
                             " \u00B7 allow Screen Recording to see your screen";
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, W, H);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "Helvetica", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, H / 30.0);
    cairo_move_to(cr, H / 30.0, H - 0.8 * H);
    cairo_show_text(cr, line.c_str());
    cairo_surface_flush(surface);
    std::vector<double> out(std::size_t(W) * H);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int r = 0; r < H; ++r)
        for (int x = 0; x < W; ++x) out[std::size_t(r) * W + x] = data[std::size_t(r) * stride + x] / 255.0;
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return out;
}

const Yuv colourOf[] = {backgroundColour, gridColour, squareColour, barColour};
const char* nameOf[] = {"background", "grid", "square", "bar"};

// Compares a picture with the model: every wholly covered pixel's luma, every chroma sample whose
// neighbourhood is one shape, and the text's pixels. Returns how many pixels were compared.
std::size_t compare(const Picture& p, std::int64_t n, bool withText, const std::string& where) {
    const int W = p.width, H = p.height;
    const auto rects = shapes(W, H, n);
    const auto text = textCoverage(W, H, n);
    // Glyph shapes are the font renderer's: pixels next to any ink are left to the text check.
    std::vector<int> cover = coverage(rects, W, H);
    for (int r = 0; r < H; ++r)
        for (int x = 0; x < W; ++x) {
            if (text[std::size_t(r) * W + x] <= 0) continue;
            for (int rr = std::max(0, r - 1); rr <= std::min(H - 1, r + 1); ++rr)
                for (int xx = std::max(0, x - 1); xx <= std::min(W - 1, x + 1); ++xx) cover[std::size_t(rr) * W + xx] = -2;
        }

    std::size_t compared = 0, lumaFaults = 0, chromaFaults = 0, textFaults = 0, glyphPixels = 0;
    std::string first;
    auto fault = [&](std::size_t& counter, const std::string& what) {
        if (counter++ == 0 && first.empty()) first = what;
    };
    for (int r = 0; r < H; ++r)
        for (int x = 0; x < W; ++x) {
            const double t = text[std::size_t(r) * W + x];
            if (withText && t >= 0.95) {
                ++glyphPixels;
                if (p.luma(x, r) < 200) fault(textFaults, "text pixel " + std::to_string(x) + "," + std::to_string(r) + " luma " + std::to_string(p.luma(x, r)));
                continue;
            }
            const int shape = cover[std::size_t(r) * W + x];
            if (shape < 0) continue;
            ++compared;
            const double want = colourOf[shape].y;
            if (std::abs(p.luma(x, r) - want) > 2)
                fault(lumaFaults, std::string(nameOf[shape]) + " at " + std::to_string(x) + "," + std::to_string(r) +
                                      ": luma " + std::to_string(p.luma(x, r)) + ", want " + std::to_string(want));
        }
    for (int cy = 0; cy < H / 2; ++cy)
        for (int cx = 0; cx < W / 2; ++cx) {
            int shape = -3;
            for (int r = 2 * cy - 1; r <= 2 * cy + 2 && shape != -1; ++r)
                for (int x = 2 * cx - 1; x <= 2 * cx + 2; ++x) {
                    if (r < 0 || x < 0 || r >= H || x >= W) continue;
                    const int c = cover[std::size_t(r) * W + x];
                    if (c < 0 || (shape != -3 && c != shape)) {
                        shape = -1;
                        break;
                    }
                    shape = c;
                }
            if (shape < 0) continue;
            const Yuv want = colourOf[shape];
            if (std::abs(p.blue(cx, cy) - want.cb) > 2 || std::abs(p.red(cx, cy) - want.cr) > 2)
                fault(chromaFaults, std::string(nameOf[shape]) + " chroma at " + std::to_string(2 * cx) + "," +
                                        std::to_string(2 * cy) + ": " + std::to_string(p.blue(cx, cy)) + "/" +
                                        std::to_string(p.red(cx, cy)) + ", want " + std::to_string(want.cb) + "/" +
                                        std::to_string(want.cr));
        }
    EXPECT_EQ(lumaFaults, 0u) << where << ": " << first;
    EXPECT_EQ(chromaFaults, 0u) << where << ": " << first;
    EXPECT_EQ(textFaults, 0u) << where << " of " << glyphPixels << " glyph pixels: " << first;
    if (withText) {
        EXPECT_GT(glyphPixels, 50u) << where << ": the model's text has no solid pixels";
    }
    return compared;
}

} // namespace

// The pattern's pieces where they belong at the frames where they move, at a usual and a tiny size.
TEST(SyntheticSource, DrawsThePatternAtItsFrames) {
    struct Case { int w, h; };
    for (const Case size : {Case{1280, 720}, Case{64, 48}}) {
        const std::string name = std::to_string(size.w) + "x" + std::to_string(size.h);
        SyntheticSource source;
        Collector frames;
        frames.wanted = {0, 30, 120, 240};
        source.setOnFrame(frames.callback());
        source.start({double(size.w), double(size.h)}, 1000, {});
        ASSERT_TRUE(frames.waitFor(241)) << name;
        source.stop();

        const double W = size.w, H = size.h, s = W / 16 <= 1 ? 1 : W / 16, q = H / 6;
        const bool tiny = size.h < 100;
        for (auto& [n, buffer] : frames.kept) {
            const std::string where = name + " frame " + std::to_string(n);
            ASSERT_EQ(buffer->format(), PixelFormat::i420);
            ASSERT_EQ(buffer->width(), size.w);
            ASSERT_EQ(buffer->height(), size.h);

            // The square, its lower-left corner at ((W - q) * (n mod 240) / 240, 0.45 H), y upwards.
            const double x0 = (W - q) * double(n % 240) / 240;
            const int squareRow = int(H - 0.45 * H - q / 2);
            expectNear(*buffer, int(x0 + q / 2), squareRow, squareColour, where + " square");
            for (double outside : {x0 - q / 2, x0 + 1.5 * q}) {
                if (outside < 0 || outside >= W) continue;
                EXPECT_GT(std::abs(sample(*buffer, int(outside), squareRow).cr - squareColour.cr), 30) << where;
            }

            // The bar along the bottom, (n mod 60) / 60 of the width.
            const double barWidth = W * double(n % 60) / 60;
            const int barRow = int(H - H / 80);
            if (barWidth > 0) expectNear(*buffer, int(barWidth / 2), barRow, barColour, where + " bar", tiny);
            const int pastBar = int(std::max(barWidth, W / 2) + W / 4);
            EXPECT_GT(std::abs(sample(*buffer, pastBar, barRow).y - barColour.y), 30) << where << " past the bar";

            // A vertical grid bar and the cell beside it, in the top rows clear of everything else.
            expectNear(*buffer, int(12 * s), 0, gridColour, where + " grid");
            expectNear(*buffer, int(12 * s + s / 2), 0, backgroundColour, where + " background");
            // A horizontal grid bar, 2 pixels from y = s upwards.
            expectNear(*buffer, int(12 * s + s / 2), int(H - s - 2), gridColour, where + " horizontal grid", tiny);
        }
        if (!tiny) {
            // White text on the line with its baseline at 0.8 H.
            const PixelBuffer& first = *frames.kept.at(0);
            int brightest = 0;
            for (int y = int(0.2 * H - H / 30); y < int(0.2 * H); ++y)
                for (int x = int(H / 30); x < int(W / 2); ++x) brightest = std::max<int>(brightest, first.plane(0)[y * first.stride(0) + x]);
            EXPECT_GT(brightest, 200) << "no text";
        }
    }
}

TEST(SyntheticSource, FillsATinyFrameWithTheGrid) {
    SyntheticSource source;
    Collector frames;
    frames.wanted = {0};
    source.setOnFrame(frames.callback());
    source.start({8, 8}, 60, {});
    ASSERT_TRUE(frames.waitFor(1));
    source.stop();
    // Cell size 1: bars 2 wide at every pixel, so no background shows; the corner is clear of
    // the square, the (empty) bar and the text.
    expectNear(*frames.kept.at(0), 7, 0, gridColour, "8x8 corner", true);
}

// fps 0 and below count as 1: consecutive pictures are a second apart, never less.
TEST(SyntheticSource, RunsAtOneFrameASecondForRatesBelowOne) {
    for (std::int64_t fps : {0, -5}) {
        SyntheticSource source;
        Collector frames;
        source.setOnFrame(frames.callback());
        source.start({64, 48}, fps, {});
        ASSERT_TRUE(frames.waitFor(2)) << fps;
        source.stop();
        std::lock_guard lock(frames.mutex);
        EXPECT_GE(frames.times[1] - frames.times[0], 0.95) << fps;
    }
}

// Loose on purpose: a loaded machine may run late, but a source must never run fast. The strict
// figure is measured by the benchmark.
TEST(SyntheticSource, NeverRunsFasterThanItsRate) {
    SyntheticSource source;
    Collector frames;
    source.setOnFrame(frames.callback());
    source.start({1280, 720}, 30, {});
    ASSERT_TRUE(frames.waitFor(46));
    source.stop();
    std::lock_guard lock(frames.mutex);
    const double rate = 45 / (frames.times[45] - frames.times[0]);
    std::printf("test pattern at 30 fps: %.2f fps over 45 frames\n", rate);
    EXPECT_LT(rate, 30 * 1.05);
}

TEST(SyntheticSource, StopWaitsForTheCallbackAndKeepsTheCounter) {
    SyntheticSource source;
    CallbackGate gate;
    std::atomic<int> calls{0};
    source.setOnFrame([&](const PixelBufferRef&, double) {
        if (calls++ == 3) gate.hold();
    });
    bool completed = false;
    source.start({64, 48}, 200, [&](std::exception_ptr e) { completed = !e; });
    ASSERT_TRUE(gate.waitEntered(std::chrono::seconds(60)));
    const bool finishedWhenStopReturned = gate.finishedWhenStopReturned([&] { source.stop(); });
    EXPECT_TRUE(completed);
    EXPECT_TRUE(finishedWhenStopReturned) << "stop returned while a callback was running";
    const auto counted = source.frame();
    const int delivered = calls.load();
    EXPECT_EQ(counted, delivered);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), delivered) << "a callback ran after stop";
    EXPECT_EQ(source.frame(), counted);
    EXPECT_EQ(source.size(), (Size{64, 48}));
}

TEST(SyntheticSource, CanBeStoppedAndDroppedFromItsOwnCallback) {
    auto source = std::make_shared<SyntheticSource>();
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<SyntheticSource> holder = source;
    source->setOnFrame([&](const PixelBufferRef&, double) {
        std::lock_guard lock(mutex);
        if (!holder) return;
        holder->stop();
        holder.reset(); // the last reference goes on the source's own queue
        done = true;
        cv.notify_all();
    });
    source->start({64, 48}, 100, {});
    source.reset();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
}

TEST(FrameSource, PictureSizesAndIntervals) {
    struct SizeCase { Size requested; int w, h; };
    const SizeCase sizes[] = {
        {{1280.6, 719.9}, 1280, 718}, {{1920, 1080}, 1920, 1080}, {{7, 5}, 6, 4},
        {{0, 0}, 2, 2},               {{-4, 1}, 2, 2},            {{1e9, 100}, 16384, 100},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(FrameSource::pictureSize(c.requested), std::make_pair(c.w, c.h)) << c.requested.width;
    struct RateCase { std::int64_t fps; double interval; };
    for (const RateCase c : {RateCase{60, 1.0 / 60}, RateCase{1, 1}, RateCase{0, 1}, RateCase{-30, 1}})
        EXPECT_DOUBLE_EQ(FrameSource::frameInterval(c.fps), c.interval) << c.fps;
}

// Sizes with whole and with fractional cells and squares, at the frames where the square and the
// bar start, move and start again.
TEST(SyntheticSource, EveryPixelMatchesTheModel) {
    struct Case { int w, h; bool text; };
    const Case cases[] = {
        {1280, 720, true},  // cell 80, square 120 at 324 up, bar 18 high
        {1000, 600, true},  // cell 62.5, square 100 at 270 up, bar 15 high
        {64, 48, false},    // cell 4, square 8 at 21.6 up, bar 1.2 high; text of 1.6 px left out
        {8, 8, false},      // cell 1: the grid covers everything below the square
    };
    const std::set<std::int64_t> frames{0, 1, 30, 59, 60, 61, 120, 239, 240, 241};
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        const auto kept = run({double(c.w), double(c.h)}, 1000, frames);
        ASSERT_EQ(kept.size(), frames.size()) << size;
        for (const auto& [n, picture] : kept) {
            ASSERT_EQ(picture.width, c.w);
            ASSERT_EQ(picture.height, c.h);
            const auto compared = compare(picture, n, c.text, size + " frame " + std::to_string(n));
            EXPECT_GT(compared, std::size_t(c.w) * c.h / 4) << size << " frame " << n;
        }
    }
}

TEST(SyntheticSource, CaptureTimesKindAndThread) {
    SyntheticSource probe;
    EXPECT_EQ(probe.kind(), "synthetic");
    EXPECT_EQ(probe.frame(), 0);
    EXPECT_EQ(probe.size(), (Size{0, 0}));

    std::string thread;
    const double before = HostClock::now();
    const auto kept = run({320, 240}, 100, {0, 1, 2, 3, 4, 5}, &thread);
    ASSERT_EQ(kept.size(), 6u);
    // Taken before drawing: never after the picture reached its receiver, never before start.
    double previous = before;
    for (const auto& [n, p] : kept) {
        EXPECT_GE(p.captureTime, previous) << n;
        EXPECT_LE(p.captureTime, p.arrival) << n;
        previous = p.captureTime;
    }
    // Thread names hold 15 bytes.
    EXPECT_EQ(std::string("veltrik.synthetic").substr(0, 15), thread);
}

// The size as requested is kept; the pictures have whole, even sides (4:2:0 needs them).
TEST(SyntheticSource, KeepsTheRequestedSizeAndDrawsWholePixels) {
    SyntheticSource source;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::pair<int, int>> got;
    source.setOnFrame([&](const PixelBufferRef& b, double) {
        std::lock_guard lock(mutex);
        got = std::pair(b->width(), b->height());
        changed.notify_all();
    });
    source.start({1280.6, 719.9}, 30, {});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return got.has_value(); }));
    }
    source.setOnFrame(nullptr);
    source.stop();
    EXPECT_EQ(source.size(), (Size{1280.6, 719.9}));
    EXPECT_EQ(*got, std::pair(1280, 718));
}
