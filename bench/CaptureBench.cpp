// Screen capture cost per frame: one shared-memory read of the root window plus the conversion to
// I420, on a private Xvfb of each size. The capturer does exactly this for every changed frame.
#include "core/video/PixelConverter.hpp"
#include "helper/server/ScreenCapturer.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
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

} // namespace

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
