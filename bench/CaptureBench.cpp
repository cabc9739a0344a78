// Screen capture cost per frame: one shared-memory read of the root window plus the conversion to
// I420, on a private Xvfb of each size. The capturer does exactly this for every changed frame.
#include "core/video/PixelConverter.hpp"
#include "helper/server/ScreenCapturer.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <thread>

using namespace veltrik;

namespace {

// One server per screen size, kept for the whole run.
XvfbServer& serverOfSize(int w, int h) {
    static std::map<std::pair<int, int>, std::unique_ptr<XvfbServer>> servers;
    auto& s = servers[{w, h}];
    if (!s) {
        s = std::make_unique<XvfbServer>(w, h);
        // Something other than a flat colour on the screen.
        s->run({"xsetroot", "-mod", "7", "5", "-fg", "#d04020", "-bg", "#2040a0"});
    }
    return *s;
}

int capturerThreads(int w, int h) { return FrameSource::conversionThreads(w, h); }

// args: screen width, height, target width, height, conversion threads (0: as the capturer).
void captureAndConvert(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), tw = int(state.range(2)), th = int(state.range(3));
    const int threads = state.range(4) ? int(state.range(4)) : capturerThreads(w, h);
    auto grabber = openXcbScreenGrabber(serverOfSize(w, h).display());
    PixelConverter converter(w, h, tw, th, threads);
    PixelBufferPool pool(PixelFormat::i420, tw, th, ScreenCapturer::maxBuffersInFlight);
    for (auto _ : state) {
        grabber->processEvents();
        const X11Image image = grabber->grab();
        auto buffer = pool.acquire();
        converter.convert(image.data, image.stride, *buffer);
        benchmark::DoNotOptimize(buffer->plane(0)[0]);
    }
    state.counters["threads"] = threads;
    state.counters["fps_max"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void grabOnly(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    auto grabber = openXcbScreenGrabber(serverOfSize(w, h).display());
    for (auto _ : state) {
        grabber->processEvents();
        benchmark::DoNotOptimize(grabber->grab().data);
    }
}

void convertOnly(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), tw = int(state.range(2)), th = int(state.range(3));
    const int threads = state.range(4) ? int(state.range(4)) : capturerThreads(w, h);
    std::vector<std::uint8_t> source(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = std::uint8_t(i * 7 + i / 4096);
    PixelConverter converter(w, h, tw, th, threads);
    PixelBuffer target(PixelFormat::i420, tw, th);
    for (auto _ : state) {
        converter.convert(source.data(), w * 4, target);
        benchmark::DoNotOptimize(target.plane(0)[0]);
    }
    state.counters["threads"] = threads;
}

// Dark strokes on a light ground, about the density of small terminal text.
std::vector<std::uint8_t> textLikeScreen(int w, int h) {
    std::vector<std::uint8_t> p(std::size_t(w) * std::size_t(h) * 4, 0xf0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int cx = x % 7, cy = y % 16;
            const unsigned glyph = unsigned(x / 7) * 2654435761u ^ unsigned(y / 16) * 40503u;
            const bool ink = cy > 1 && cy < 12 && cx < 5 && ((glyph >> (unsigned(cx + 5 * (cy % 6)) % 29)) & 1);
            if (ink) std::fill_n(p.begin() + (std::ptrdiff_t(y) * w + x) * 4, 3, std::uint8_t(0x20));
        }
    return p;
}

// Luma of the exact area average (each target pixel the mean of the source area it covers).
std::vector<double> areaLuma(const std::vector<std::uint8_t>& p, int w, int h, int tw, int th) {
    auto weights = [](int from, int to) {
        std::vector<std::vector<std::pair<int, double>>> out(static_cast<std::size_t>(to));
        const double r = double(from) / to;
        for (int i = 0; i < to; ++i)
            for (int j = int(std::floor(i * r)); j < std::min(from, int(std::ceil((i + 1) * r))); ++j) {
                const double overlap = std::min<double>(j + 1, (i + 1) * r) - std::max<double>(j, i * r);
                if (overlap > 0) out[std::size_t(i)].push_back({j, overlap / r});
            }
        return out;
    };
    const auto wx = weights(w, tw), wy = weights(h, th);
    std::vector<double> luma(std::size_t(tw) * std::size_t(th));
    for (int y = 0; y < th; ++y)
        for (int x = 0; x < tw; ++x) {
            double b = 0, g = 0, r = 0;
            for (auto [sy, fy] : wy[std::size_t(y)])
                for (auto [sx, fx] : wx[std::size_t(x)]) {
                    const std::uint8_t* px = &p[(std::size_t(sy) * std::size_t(w) + std::size_t(sx)) * 4];
                    b += fx * fy * px[0], g += fx * fy * px[1], r += fx * fy * px[2];
                }
            luma[std::size_t(y) * std::size_t(tw) + std::size_t(x)] = 16 + 219 * (0.299 * r + 0.587 * g + 0.114 * b) / 255;
        }
    return luma;
}

double lumaPsnr(const PixelBuffer& b, const std::vector<double>& reference) {
    double sum = 0;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            const double d = b.plane(0)[std::size_t(y) * std::size_t(b.stride(0)) + std::size_t(x)] -
                             reference[std::size_t(y) * std::size_t(b.width()) + std::size_t(x)];
            sum += d * d;
        }
    return 10 * std::log10(255.0 * 255.0 / (sum / (double(b.width()) * b.height())));
}

// Which scaler for a screen wider than the stream: libswscale's area filter (as PixelConverter
// scales) against libyuv's box filter into a kept BGRX picture converted as an unscaled one. rows:
// the rows changed per picture (0: all), brought up to date as the capturer does. psnr_area: the
// luma against the exact area average on text-like content.
// args: screen width, height, target width, height, scaler (0: libswscale area, 1: libyuv box), rows.
void scaleWide(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), tw = int(state.range(2)), th = int(state.range(3));
    const bool box = state.range(4) == 1;
    const int rows = int(state.range(5));
    const int threads = capturerThreads(w, h);
    auto source = textLikeScreen(w, h);
    PixelConverter scaled(w, h, tw, th, threads), unscaled(tw, th, tw, th, threads);
    std::vector<std::uint8_t> kept(std::size_t(tw) * std::size_t(th) * 4);
    PixelBuffer target(PixelFormat::i420, tw, th);
    auto whole = [&] {
        if (!box) return scaled.convert(source.data(), w * 4, target);
        libyuv::ARGBScale(source.data(), w * 4, w, h, kept.data(), tw * 4, tw, th, libyuv::kFilterBox);
        unscaled.convert(kept.data(), tw * 4, target);
    };
    whole();
    state.counters["psnr_area"] = lumaPsnr(target, areaLuma(source, w, h, tw, th));
    int first = h / 3;
    for (auto _ : state) {
        if (rows == 0) {
            whole();
        } else {
            first = (first + 37) % (h - rows);
            if (!box) {
                scaled.convertRows(source.data(), w * 4, target, first, first + rows);
            } else {
                const auto [top, bottom] = scaled.targetRows(first, first + rows);
                libyuv::ARGBScaleClip(source.data(), w * 4, w, h, kept.data(), tw * 4, tw, th, 0, top, tw, bottom - top,
                                      libyuv::kFilterBox);
                unscaled.convertRows(kept.data(), tw * 4, target, top, bottom);
            }
        }
        benchmark::DoNotOptimize(target.plane(0)[0]);
    }
    state.counters["threads"] = threads;
}

} // namespace

BENCHMARK(scaleWide)
    ->ArgNames({"w", "h", "tw", "th", "box", "rows"})
    ->Args({3840, 2160, 2560, 1440, 0, 0})
    ->Args({3840, 2160, 2560, 1440, 1, 0})
    ->Args({3840, 2160, 2560, 1440, 0, 18})
    ->Args({3840, 2160, 2560, 1440, 1, 18})
    ->Args({2880, 1800, 2560, 1600, 0, 0})
    ->Args({2880, 1800, 2560, 1600, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(captureAndConvert)
    ->ArgNames({"w", "h", "tw", "th", "threads"})
    ->Args({1920, 1080, 1920, 1080, 0})
    ->Args({1920, 1080, 1920, 1080, 1})
    ->Args({2560, 1600, 2560, 1600, 0})
    ->Args({2560, 1600, 2560, 1600, 1})
    ->Args({2560, 1600, 1920, 1200, 0}) // a remote link's width cap
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(grabOnly)->ArgNames({"w", "h"})->Args({1920, 1080})->Args({2560, 1600})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(convertOnly)
    ->ArgNames({"w", "h", "tw", "th", "threads"})
    ->Args({1920, 1080, 1920, 1080, 1})
    ->Args({1920, 1080, 1920, 1080, 0})
    ->Args({2560, 1600, 2560, 1600, 1})
    ->Args({2560, 1600, 2560, 1600, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
