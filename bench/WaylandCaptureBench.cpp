// Screen capture on a GNOME Wayland session (headless mutter 1920x1080, PipeWire): the time from
// opening the screen cast to its first picture, the pictures a changing screen delivers per
// second (the moving content on XWayland, at 60 fps), and the conversion of one picture to I420
// as the capturer does it; and, on a 3840x2160 monitor, the pictures the helper's capture (as a
// session runs it, scaled to 2560x1440) gets against a bare PipeWire consumer of the same kind of
// cast, in turns. Runs as root (a private mount and network namespace).
#include "core/video/PixelConverter.hpp"
#include "helper/server/FrameSource.hpp"
#include "helper/server/ScreenCapturer.hpp"
#include "platform/wayland/MutterRemoteDesktopSession.hpp"
#include "platform/wayland/PipeWireScreenGrabber.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"

#include <benchmark/benchmark.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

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

MutterDesktop* desktop4k() {
    static std::unique_ptr<MutterDesktop> d = [] {
        if (!MutterDesktop::unavailableReason().empty()) return std::unique_ptr<MutterDesktop>();
        MutterDesktopOptions options;
        options.monitors = {"3840x2160"};
        auto made = std::make_unique<MutterDesktop>(options);
        made->exportToProcess();
        return made;
    }();
    return d.get();
}

// Nothing but a PipeWire stream of a cast of its own, asking what the helper asks (BGRx or BGRA in
// shared memory), giving every buffer back at once: the pictures the compositor sends.
double bareConsumerFps(double seconds) {
    pw_init(nullptr, nullptr);
    auto session = MutterRemoteDesktopSession::open();
    pw_loop* loop = pw_loop_new(nullptr);
    pw_loop_enter(loop);
    pw_context* context = pw_context_new(loop, pw_properties_new("support.dbus", "false", nullptr), 0);
    pw_core* core = pw_context_connect(context, nullptr, 0);
    struct Counter {
        pw_stream* stream = nullptr;
        std::int64_t pictures = 0;
        bool counting = false;
    } counter;
    counter.stream = pw_stream_new(core, "bare consumer",
                                   pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                     PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            if (id != SPA_PARAM_Format || !param) return;
            std::uint8_t space[512];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
            const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                SPA_POD_CHOICE_RANGE_Int(6, 4, 16), SPA_PARAM_BUFFERS_dataType,
                SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
            pw_stream_update_params(static_cast<Counter*>(data)->stream, params, 1);
        };
        e.process = [](void* data) {
            auto* c = static_cast<Counter*>(data);
            while (pw_buffer* buffer = pw_stream_dequeue_buffer(c->stream)) {
                const spa_buffer* b = buffer->buffer;
                if (c->counting && b->n_datas > 0 && b->datas[0].data && b->datas[0].chunk->size > 0) ++c->pictures;
                pw_stream_queue_buffer(c->stream, buffer);
            }
        };
        return e;
    }();
    spa_hook listener{};
    pw_stream_add_listener(counter.stream, &listener, &events, &counter);
    std::uint8_t space[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
    const spa_rectangle size = SPA_RECTANGLE(3840, 2160), least = SPA_RECTANGLE(1, 1), most = SPA_RECTANGLE(16384, 16384);
    const spa_fraction none = SPA_FRACTION(0, 1), fastest = SPA_FRACTION(360, 1), slowest = SPA_FRACTION(1, 1);
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &least, &most), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&fastest, &slowest, &fastest)))};
    pw_stream_connect(counter.stream, PW_DIRECTION_INPUT, session->pipeWireNode(),
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    auto run = [&](double s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
        while (std::chrono::steady_clock::now() < end) pw_loop_iterate(loop, 20);
    };
    run(0.5); // negotiation and the first pictures
    counter.counting = true;
    const auto start = std::chrono::steady_clock::now();
    run(seconds);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    spa_hook_remove(&listener);
    pw_stream_destroy(counter.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_loop_leave(loop);
    pw_loop_destroy(loop);
    session->stop();
    return double(counter.pictures) / elapsed;
}

// The helper's capture as a session runs it: scaled to the local width cap, at most 60 a second.
double helperCaptureFps(double seconds) {
    ScreenCapturer capturer;
    std::atomic<std::int64_t> pictures{0};
    std::atomic<bool> counting{false};
    capturer.setOnFrame([&](const PixelBufferRef&, double) {
        if (counting) ++pictures;
    });
    std::promise<std::exception_ptr> started;
    capturer.start(Size{2560, 1440}, 60, [&](std::exception_ptr error) { started.set_value(error); });
    if (auto error = started.get_future().get()) std::rethrow_exception(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    counting = true;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    counting = false;
    capturer.setOnFrame(nullptr);
    capturer.stop();
    return double(pictures.load()) / elapsed;
}

// The whole 3840x2160 screen changing at 60 fps; the helper's capture and a bare consumer in
// turns, each iteration one of each, so that a change of the machine's load meets both alike.
void helperAgainstBareConsumer(benchmark::State& state) {
    if (!desktop4k()) return state.SkipWithError(MutterDesktop::unavailableReason().c_str());
    const pid_t content = desktop4k()->spawn({VELTRIK_MOVING_CONTENT, "--fps", "60"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double helper = 0, bare = 0, worst = 1e9;
    int rounds = 0;
    for (auto _ : state) {
        const double h = helperCaptureFps(3), b = bareConsumerFps(3);
        std::fprintf(stderr, "round %d: helper %.1f, bare consumer %.1f pictures a second (%.2f x)\n", rounds + 1, h, b,
                     b > 0 ? h / b : 0);
        helper += h, bare += b, worst = std::min(worst, b > 0 ? h / b : 0);
        ++rounds;
    }
    desktop4k()->stop(content);
    state.counters["helper_fps"] = helper / rounds;
    state.counters["bare_fps"] = bare / rounds;
    state.counters["worst_ratio"] = worst;
}

} // namespace

BENCHMARK(helperAgainstBareConsumer)->Iterations(4)->Unit(benchmark::kSecond);
BENCHMARK(firstPicture)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(changingScreen)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(convertPicture)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
