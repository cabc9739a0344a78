// Screen capture on a GNOME Wayland session (headless mutter 1920x1080, PipeWire): the time from
// opening the screen cast to its first picture, the pictures a changing screen delivers per
// second (the moving content on XWayland, at 60 fps), and the conversion of one picture to I420
// as the capturer does it. Runs as root (a private mount and network namespace).
#include "core/video/PixelConverter.hpp"
#include "helper/server/FrameSource.hpp"
#include "helper/server/ScreenCapturer.hpp"
#include "platform/wayland/PipeWireScreenGrabber.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>

#include <chrono>
#include <memory>

using namespace veltrik;

namespace {

MutterDesktop* desktop() {
    static std::unique_ptr<MutterDesktop> d = [] {
        if (!MutterDesktop::unavailableReason().empty()) return std::unique_ptr<MutterDesktop>();
        auto made = std::make_unique<MutterDesktop>();
        made->exportToProcess();
        return made;
    }();
    return d.get();
}

void firstPicture(benchmark::State& state) {
    if (!desktop()) return state.SkipWithError(MutterDesktop::unavailableReason().c_str());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto grabber = openPipeWireScreenGrabber();
        benchmark::DoNotOptimize(grabber->grab().data);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// Pictures the stream delivers while the whole screen changes 60 times a second.
void changingScreen(benchmark::State& state) {
    if (!desktop()) return state.SkipWithError(MutterDesktop::unavailableReason().c_str());
    const pid_t content = desktop()->spawn({VELTRIK_MOVING_CONTENT, "--fps", "60"});
    auto grabber = openPipeWireScreenGrabber();
    std::int64_t pictures = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{grabber->fileDescriptor(), POLLIN, 0};
            ::poll(&p, 1, 20);
            if (grabber->processEvents().damaged) {
                benchmark::DoNotOptimize(grabber->grab().data);
                ++pictures;
            }
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    desktop()->stop(content);
    state.counters["fps"] = double(pictures) / seconds;
}

// One picture of the stream into a pooled I420 buffer, with the capturer's threads.
void convertPicture(benchmark::State& state) {
    if (!desktop()) return state.SkipWithError(MutterDesktop::unavailableReason().c_str());
    auto grabber = openPipeWireScreenGrabber();
    const ScreenImage image = grabber->grab();
    const int threads = FrameSource::conversionThreads(image.width, image.height);
    PixelConverter converter(image.width, image.height, image.width, image.height, threads);
    PixelBufferPool pool(PixelFormat::i420, image.width, image.height, ScreenCapturer::maxBuffersInFlight);
    for (auto _ : state) {
        auto buffer = pool.acquire();
        converter.convert(image.data, image.stride, *buffer);
        benchmark::DoNotOptimize(buffer->plane(0)[0]);
    }
    state.counters["threads"] = threads;
}

} // namespace

BENCHMARK(firstPicture)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(changingScreen)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(convertPicture)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
