// The helper's capture-plus-encode path on its own, for whole-command comparisons: captures the X
// screen ($DISPLAY) as the session does, encodes every picture it may (at most one pending, as
// the session allows fewer than two), and prints what it did and what it cost.
// With --decode it also decodes every output on a thread of its own, as a receiver would, and
// prints the stage times (grab and conversion, encode, decode) and the capture -> decoded latency;
// with --psnr N it compares every Nth decoded picture with the captured one (mean and worst). Both cost CPU of their
// own, so CPU figures come from a run without them.
// Usage: veltrik-capture-encode [--seconds S] [--fps N] [--codec h264|hevc] [--bitrate bps]
//                               [--decode] [--psnr N] [--max-width W] [--alone]
// --max-width fits the picture into W pixels' width, as the session does for a wider screen.
// --alone: the encoder alone, as a standalone encoder would run: two seconds of the screen are
// captured first, then those pictures are encoded over and over, one at a time at the picture rate,
// with nothing else running; prints its CPU per picture and its time from a picture to its output,
// measured from 4.5 s on (past the first key frame due, where HEVC settles on its frame encoders).
#include "core/base/HostClock.hpp"
#include "core/model/HelperDisplayMapping.hpp"
#include "core/video/HelperVideoDecoder.hpp"
#include "core/video/HelperVideoEncoder.hpp"
#include "helper/server/ScreenCapturer.hpp"

#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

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

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1)))];
}

// The three planes of an I420 picture, copied, so the capture's pool is not held.
struct Planes {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;
    explicit Planes(const PixelBuffer& b) : width(b.width()), height(b.height()) {
        auto copy = [&](int i, std::vector<std::uint8_t>& out) {
            const int w = i ? (width + 1) / 2 : width, h = b.planeHeight(i);
            out.resize(std::size_t(w) * std::size_t(h));
            for (int r = 0; r < h; ++r) std::memcpy(out.data() + std::size_t(r) * w, b.plane(i) + std::size_t(r) * b.stride(i), std::size_t(w));
        };
        copy(0, y);
        copy(1, u);
        copy(2, v);
    }
};

// PSNR of one picture over all its samples (Y, Cb and Cr together), as x264 reports "Avg".
double psnr(const Planes& a, const PixelBuffer& b) {
    double sse = 0;
    std::size_t samples = 0;
    auto plane = [&](int i, const std::vector<std::uint8_t>& ref) {
        const int w = i ? (a.width + 1) / 2 : a.width, h = b.planeHeight(i);
        for (int r = 0; r < h; ++r) {
            const std::uint8_t* p = b.plane(i) + std::size_t(r) * b.stride(i);
            const std::uint8_t* q = ref.data() + std::size_t(r) * w;
            for (int x = 0; x < w; ++x) {
                const int d = int(p[x]) - int(q[x]);
                sse += double(d * d);
            }
        }
        samples += std::size_t(w) * std::size_t(h);
    };
    plane(0, a.y);
    plane(1, a.u);
    plane(2, a.v);
    const double mse = sse / double(samples);
    return mse <= 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The capture times of the pictures handed to the encoder: an output with another time is one of
// the encoder's own repeats (a picture held back, brought out), not a picture of the screen.
class Submitted {
public:
    void add(double captureTime) {
        std::lock_guard l(lock_);
        times_.insert(captureTime);
        while (times_.size() > 256) times_.erase(times_.begin());
    }
    bool take(double captureTime) {
        std::lock_guard l(lock_);
        return times_.erase(captureTime) > 0;
    }

private:
    std::mutex lock_;
    std::set<double> times_;
};

// Decodes outputs in order on its own thread and keeps the figures.
class Receiver {
public:
    Receiver(HelperVideoCodec codec, int psnrEvery) : codec_(codec), psnrEvery_(psnrEvery), thread_([this] { run(); }) {}
    ~Receiver() {
        {
            std::lock_guard l(lock_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // On the capture thread: keep a copy of every Nth picture to compare with its decoded form.
    void captured(const PixelBuffer& buffer, double captureTime) {
        if (psnrEvery_ <= 0 || captureCount_++ % psnrEvery_ != 0) return;
        auto planes = std::make_shared<Planes>(buffer);
        std::lock_guard l(lock_);
        references_[captureTime] = std::move(planes);
        while (references_.size() > 64) references_.erase(references_.begin());
    }

    // `picture`: a picture of the screen, not one of the encoder's repeats (decoded, not timed).
    void received(HelperVideoEncoder::Output output, bool picture) {
        {
            std::lock_guard l(lock_);
            queue_.emplace_back(std::move(output), picture);
        }
        wake_.notify_one();
    }

    void setMeasuring(bool on) { measuring_ = on; }

    struct Figures {
        std::vector<double> decode, latency, psnr;
    };
    Figures figures() {
        std::lock_guard l(lock_);
        return figures_;
    }

private:
    void run() {
        HelperVideoDecoder decoder;
        for (;;) {
            HelperVideoEncoder::Output output;
            bool timed = false;
            {
                std::unique_lock l(lock_);
                wake_.wait(l, [&] { return done_ || !queue_.empty(); });
                if (done_) return;
                std::tie(output, timed) = std::move(queue_.front());
                queue_.pop_front();
            }
            HelperVideoFrame frame;
            frame.isKeyframe = output.isKeyframe;
            frame.codec = codec_;
            frame.captureTime = output.captureTime;
            frame.parameterSets = std::move(output.parameterSets);
            frame.data = std::move(output.data);
            const double t0 = HostClock::now();
            PixelBufferRef picture = decoder.decode(frame);
            const double t1 = HostClock::now();
            if (!picture || !measuring_ || !timed) continue;
            std::lock_guard l(lock_);
            figures_.decode.push_back(t1 - t0);
            figures_.latency.push_back(t1 - frame.captureTime);
            if (auto it = references_.find(frame.captureTime); it != references_.end()) {
                figures_.psnr.push_back(psnr(*it->second, *picture));
                references_.erase(references_.begin(), std::next(it));
            }
        }
    }

    HelperVideoCodec codec_;
    int psnrEvery_;
    long captureCount_ = 0; // capture thread only
    std::atomic<bool> measuring_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::pair<HelperVideoEncoder::Output, bool>> queue_;
    std::map<double, std::shared_ptr<Planes>> references_;
    Figures figures_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace

int encodeAlone(HelperVideoCodec codec, int width, int height, int bitrate, int fps, double seconds) {
    std::vector<PixelBufferRef> pictures;
    {
        ScreenCapturer capturer;
        std::mutex l;
        capturer.setOnFrame([&](const PixelBufferRef& buffer, double) {
            auto copy = std::make_shared<PixelBuffer>(PixelFormat::i420, width, height);
            for (int i = 0; i < 3; ++i)
                for (int r = 0; r < buffer->planeHeight(i); ++r)
                    std::memcpy(copy->plane(i) + std::size_t(r) * std::size_t(copy->stride(i)),
                                buffer->plane(i) + std::size_t(r) * std::size_t(buffer->stride(i)),
                                std::size_t(std::min(copy->stride(i), buffer->stride(i))));
            std::lock_guard hold(l);
            pictures.push_back(std::move(copy));
        });
        std::promise<std::exception_ptr> started;
        capturer.start(Size{double(width), double(height)}, fps, [&](std::exception_ptr error) { started.set_value(error); });
        if (started.get_future().get()) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        capturer.setOnFrame(nullptr);
        capturer.stop();
    }
    if (pictures.empty()) return 1;
    HelperVideoEncoder encoder(codec, width, height, bitrate, fps);
    std::vector<double> times;
    std::atomic<bool> measuring{false};
    Submitted submitted;
    encoder.setOnFrame([&](HelperVideoEncoder::Output output) {
        if (submitted.take(output.captureTime) && measuring) times.push_back(output.encodeDuration);
    });
    const double interval = 1.0 / fps;
    double next = HostClock::now(), cpu0 = 0, t0 = 0;
    long frames = 0;
    for (std::size_t i = 0;; ++i) {
        // After the first key frame due, where the codec settles on its frame encoders.
        if (i == std::size_t(4.5 * fps)) {
            measuring = true;
            cpu0 = cpuSeconds(), t0 = HostClock::now();
        }
        if (measuring && HostClock::now() - t0 >= seconds) break;
        next += interval;
        const double now = HostClock::now();
        submitted.add(now);
        encoder.encode(pictures[i % pictures.size()], now);
        // Until the codec has taken it; a codec that holds pictures back hands it out later.
        while (encoder.pending() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        frames += measuring.load();
        const double wait = next - HostClock::now();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        else next = HostClock::now();
    }
    const double cpu = cpuSeconds() - cpu0, elapsed = HostClock::now() - t0;
    measuring = false;
    encoder.invalidate();
    std::printf("size=%dx%d codec=%s seconds=%.3f frames=%ld cpu=%.3f alone_ms=%.2f alone_p95_ms=%.2f\n", width, height,
                codec == HelperVideoCodec::hevc ? "hevc" : "h264", elapsed, frames, cpu, 1000 * percentile(times, 0.5),
                1000 * percentile(times, 0.95));
    return 0;
}

int main(int argc, char** argv) {
    double seconds = 10;
    int fps = 60, bitrate = 8'000'000, psnrEvery = 0, maxWidth = 0;
    bool decode = false, alone = false;
    HelperVideoCodec codec = HelperVideoCodec::h264;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--decode")) decode = true;
        else if (!std::strcmp(argv[i], "--alone")) alone = true;
        else if (!hasValue) break;
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--fps")) fps = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--bitrate")) bitrate = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--max-width")) maxWidth = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--psnr")) psnrEvery = std::atoi(argv[++i]), decode = true;
        else if (!std::strcmp(argv[i], "--codec")) codec = std::strcmp(argv[++i], "hevc") ? HelperVideoCodec::h264 : HelperVideoCodec::hevc;
    }
    int width = 0, height = 0;
    if (!screenSize(width, height)) {
        std::fprintf(stderr, "capture-encode: no display\n");
        return 1;
    }
    if (maxWidth > 0 && maxWidth < width) {
        const Size fitted = HelperDisplayMapping::fittedVideoSize(width, height, maxWidth, 0);
        width = int(fitted.width);
        height = int(fitted.height);
    }

    if (alone) return encodeAlone(codec, width, height, bitrate, fps, seconds);

    std::unique_ptr<Receiver> receiver = decode ? std::make_unique<Receiver>(codec, psnrEvery) : nullptr;
    HelperVideoEncoder encoder(codec, width, height, bitrate, fps);
    std::atomic<long> captured{0}, encoded{0}, repeats{0}, dropped{0}, outputBytes{0}, keyframes{0};
    Submitted submitted;
    std::atomic<bool> measuring{false};
    std::mutex figuresLock;
    std::vector<double> grabTimes, encodeTimes;
    encoder.setOnFrame([&](HelperVideoEncoder::Output output) {
        const bool picture = submitted.take(output.captureTime);
        ++(picture ? encoded : repeats);
        if (output.isKeyframe && measuring) ++keyframes;
        outputBytes += long(output.data.size());
        if (measuring) {
            std::lock_guard l(figuresLock);
            encodeTimes.push_back(output.encodeDuration);
        }
        if (receiver) receiver->received(std::move(output), picture);
    });
    ScreenCapturer capturer;
    capturer.setOnFrame([&](const PixelBufferRef& buffer, double captureTime) {
        // The capture time is taken before the grab: this is the grab and the conversion.
        const double grabbed = HostClock::now() - captureTime;
        ++captured;
        if (measuring) {
            std::lock_guard l(figuresLock);
            grabTimes.push_back(grabbed);
        }
        if (encoder.pending() < 2) {
            if (receiver) receiver->captured(*buffer, captureTime);
            submitted.add(captureTime);
            encoder.encode(buffer, captureTime);
        } else {
            ++dropped;
        }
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
    // A short warm-up: the first picture is a key frame and the codec settles.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    measuring = true;
    if (receiver) receiver->setMeasuring(true);
    const double cpu0 = cpuSeconds(), t0 = HostClock::now();
    const long encoded0 = encoded.load(), repeats0 = repeats.load(), captured0 = captured.load(), dropped0 = dropped.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = cpuSeconds(), t1 = HostClock::now();
    measuring = false;
    const long frames = encoded.load() - encoded0;
    capturer.setOnFrame(nullptr);
    capturer.stop();
    encoder.setOnFrame(nullptr);
    encoder.invalidate();
    std::printf("size=%dx%d codec=%s seconds=%.3f frames=%ld repeats=%ld captured=%ld dropped=%ld cpu=%.3f bytes=%ld "
                "keyframes=%ld",
                width, height, codec == HelperVideoCodec::hevc ? "hevc" : "h264", t1 - t0, frames,
                repeats.load() - repeats0, captured.load() - captured0, dropped.load() - dropped0, cpu1 - cpu0, outputBytes.load(), keyframes.load());
    {
        std::lock_guard l(figuresLock);
        std::printf(" grab_ms=%.2f grab_p95_ms=%.2f encode_ms=%.2f encode_p95_ms=%.2f", 1000 * percentile(grabTimes, 0.5),
                    1000 * percentile(grabTimes, 0.95), 1000 * percentile(encodeTimes, 0.5),
                    1000 * percentile(encodeTimes, 0.95));
    }
    if (receiver) {
        const auto f = receiver->figures();
        double psnrMean = NAN, psnrWorst = NAN;
        if (!f.psnr.empty()) {
            psnrMean = 0;
            for (double v : f.psnr) psnrMean += v;
            psnrMean /= double(f.psnr.size());
            psnrWorst = *std::min_element(f.psnr.begin(), f.psnr.end());
        }
        std::printf(" decode_ms=%.2f latency_ms=%.2f latency_p95_ms=%.2f psnr=%.2f psnr_min=%.2f psnr_frames=%zu",
                    1000 * percentile(f.decode, 0.5), 1000 * percentile(f.latency, 0.5),
                    1000 * percentile(f.latency, 0.95), psnrMean, psnrWorst, f.psnr.size());
    }
    std::printf("\n");
    return 0;
}
