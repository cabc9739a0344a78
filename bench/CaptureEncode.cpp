// The helper's capture-plus-encode path on its own, for whole-command comparisons: captures the X
// screen ($DISPLAY) as the session does, encodes every picture it may (at most one pending, as
// the session allows fewer than two), and prints what it did and what it cost.
// Usage: veltrik-capture-encode [--seconds S] [--fps N] [--codec h264|hevc] [--bitrate bps]
#include "core/base/HostClock.hpp"
#include "core/video/HelperVideoEncoder.hpp"
#include "helper/server/ScreenCapturer.hpp"

#include <sys/resource.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <thread>

using namespace veltrik;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool screenSize(int& width, int& height) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    width = screen->width_in_pixels;
    height = screen->height_in_pixels;
    xcb_disconnect(c);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int fps = 60, bitrate = 8'000'000;
    HelperVideoCodec codec = HelperVideoCodec::h264;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--fps")) fps = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--bitrate")) bitrate = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--codec")) codec = std::strcmp(argv[i + 1], "hevc") ? HelperVideoCodec::h264 : HelperVideoCodec::hevc;
    }
    int width = 0, height = 0;
    if (!screenSize(width, height)) {
        std::fprintf(stderr, "capture-encode: no display\n");
        return 1;
    }

    HelperVideoEncoder encoder(codec, width, height, bitrate, fps);
    std::atomic<long> captured{0}, encoded{0}, dropped{0}, outputBytes{0};
    encoder.setOnFrame([&](HelperVideoEncoder::Output output) {
        ++encoded;
        outputBytes += long(output.data.size());
    });
    ScreenCapturer capturer;
    capturer.setOnFrame([&](const PixelBufferRef& buffer, double captureTime) {
        ++captured;
        if (encoder.pending() < 2)
            encoder.encode(buffer, captureTime);
        else
            ++dropped;
    });
    std::promise<std::exception_ptr> started;
    capturer.start(Size{double(width), double(height)}, fps, [&](std::exception_ptr error) { started.set_value(error); });
    if (auto error = started.get_future().get()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "capture-encode: capture failed: %s\n", e.what());
        }
        return 1;
    }
    const double cpu0 = cpuSeconds(), t0 = HostClock::now();
    const long encoded0 = encoded.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = cpuSeconds(), t1 = HostClock::now();
    const long frames = encoded.load() - encoded0;
    capturer.setOnFrame(nullptr);
    capturer.stop();
    encoder.setOnFrame(nullptr);
    encoder.invalidate();
    std::printf("size=%dx%d codec=%s seconds=%.3f frames=%ld captured=%ld dropped=%ld cpu=%.3f bytes=%ld\n", width,
                height, codec == HelperVideoCodec::hevc ? "hevc" : "h264", t1 - t0, frames, captured.load(),
                dropped.load(), cpu1 - cpu0, outputBytes.load());
    return 0;
}
