#include "helper/server/SyntheticSource.hpp"
#include "helper/server/tests/CallbackGate.hpp"
#include "helper/server/tests/YuvSampling.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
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
