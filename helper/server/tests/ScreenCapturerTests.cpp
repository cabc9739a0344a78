/*
 * Runs the screen capturer against private Xvfb servers, changes what they show with xsetroot,
 * xrandr or small windows, and checks the pictures and notices that come back. Most tests follow
 * one path: set a callback, start through startAndWait, change the screen, wait on a condition
 * variable for the result, then stop. Callbacks arrive on the capture thread, so what they record
 * is shared with the test thread under a mutex. Stopping comes before the recorded state goes out
 * of scope or is read without that mutex.
 */
#include "helper/base/Console.hpp"
#include "helper/server/ScreenCapturer.hpp"
#include "helper/server/tests/CallbackGate.hpp"
#include "helper/server/tests/YuvSampling.hpp"
#include "core/video/PixelConverter.hpp"
#include "platform/x11/X11Error.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/ColourWindow.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

using Clock = std::chrono::steady_clock;

// Collects pictures on the capture thread for a test to wait on. While keep is set it also holds a
// reference to each buffer, which counts against the capturer's limit of pictures in flight, so a
// test that needs many pictures clears keep.
struct Frames {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PixelBufferRef> buffers; // kept only while `keep` is set
    // Grows with each picture even when keep is off, so counting and waiting go by this list and
    // not by buffers.
    std::vector<double> times;
    bool keep = true;

    // The returned function points to this object, so the capture must be stopped before the
    // object is destroyed.
    FrameSource::FrameCallback callback() {
        return [this](const PixelBufferRef& b, double t) {
            std::lock_guard lock(mutex);
            if (keep) buffers.push_back(b);
            times.push_back(t);
            changed.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
    // Counts from the first picture, not from the call: with 3 pictures already in, waitFor(3)
    // returns at once and waitFor(4) waits for one more. False means the deadline passed.
    bool waitFor(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return times.size() >= n; });
    }
    PixelBufferRef last() {
        std::lock_guard lock(mutex);
        // Null before the first picture, and also when keep was off and nothing was stored.
        return buffers.empty() ? nullptr : buffers.back();
    }
};

// The error is moved across, so that the capture thread keeps no reference to let go last.
std::exception_ptr startAndWait(FrameSource& source, Size size, std::int64_t fps) {
    std::promise<std::exception_ptr> done;
    auto result = done.get_future();
    source.start(size, fps, [&done](std::exception_ptr e) { done.set_value(std::move(e)); });
    // A start that does not complete in time is turned into an error as well, so callers have a
    // single value to check: null means the capture runs.
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return std::make_exception_ptr(std::runtime_error("start did not complete"));
    return result.get();
}

// Counts directory entries, so ".", ".." and the descriptor opendir itself uses are included: with
// 0, 1 and 2 open the result is 6. The surplus is the same on each call, so only differences
// between two results mean anything. An unreadable directory gives 0.
int openDescriptors() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n;
}

void expectColour(const PixelBuffer& b, int r, int g, int bl, const std::string& where) {
    const Yuv want = bt601(r, g, bl);
    // Two opposite corners and the centre: a picture that is shifted, or filled only in part,
    // misses the colour at one end even when its middle is right.
    for (auto [x, y] : {std::pair{0, 0}, {b.width() / 2, b.height() / 2}, {b.width() - 1, b.height() - 1}})
        expectNear(b, x, y, want, where);
}

} // namespace

TEST(ScreenCapturer, DeliversTheScreenInBt601AtTheRequestedSize) {
    XvfbServer server(1280, 720);
    struct Case { const char* colour; int r, g, b; Size requested; int w, h; };
    // In the third case 1280.6 by 719.9 is cut to 1280 by 719, and the odd height then drops to
    // 718, because each i420 chroma row covers two luma rows.
    const Case cases[] = {
        {"#ff0000", 255, 0, 0, {1280, 720}, 1280, 720},
        {"#2040c0", 0x20, 0x40, 0xc0, {640, 360}, 640, 360},
        {"#ffffff", 255, 255, 255, {1280.6, 719.9}, 1280, 718}, // whole pixels, even sides
        {"#10e070", 0x10, 0xe0, 0x70, {1920, 1080}, 1920, 1080}, // scaled up when asked
    };
    for (const auto& c : cases) {
        // The colour is set before the capture starts, so the very first picture must already show
        // it.
        ASSERT_EQ(server.run({"xsetroot", "-solid", c.colour}), 0);
        ScreenCapturer capturer(server.display());
        Frames frames;
        capturer.setOnFrame(frames.callback());
        auto error = startAndWait(capturer, c.requested, 60);
        ASSERT_FALSE(error) << errorDescription(error);
        ASSERT_TRUE(frames.waitFor(1)) << c.colour;
        auto first = frames.last();
        EXPECT_EQ(first->format(), PixelFormat::i420);
        EXPECT_EQ(first->width(), c.w);
        EXPECT_EQ(first->height(), c.h);
        expectColour(*first, c.r, c.g, c.b, c.colour);
        // frames is declared after capturer and so is destroyed first. The callback into it is
        // removed and the capture stopped while it still exists.
        capturer.setOnFrame({});
        capturer.stop();
    }
}

// A still screen sends its first picture only; a change follows promptly.
TEST(ScreenCapturer, SendsOnlyChanges) {
    XvfbServer server(640, 480);
    ASSERT_EQ(server.run({"xsetroot", "-solid", "#000000"}), 0);
    ScreenCapturer capturer(server.display());
    Frames frames;
    capturer.setOnFrame(frames.callback());
    ASSERT_FALSE(startAndWait(capturer, {640, 480}, 30));
    ASSERT_TRUE(frames.waitFor(1));
    // Half a second is about 15 intervals at 30 fps, so a capturer that sends unchanged screens
    // would have had many chances to add a picture.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(frames.count(), 1u) << "a still screen sent more pictures";

    struct Change { const char* colour; int r, g, b; };
    for (const Change change : {Change{"#0000ff", 0, 0, 255}, Change{"#808080", 128, 128, 128}}) {
        // Read before the colour changes. Taken afterwards, it could already include the picture
        // being waited for.
        const std::size_t before = frames.count();
        const auto changedAt = Clock::now();
        ASSERT_EQ(server.run({"xsetroot", "-solid", change.colour}), 0);
        // Poll for the picture with the new colour; how long it took is printed, never judged.
        PixelBufferRef seen;
        while (!seen && Clock::now() - changedAt < std::chrono::seconds(30)) {
            frames.waitFor(before + 1, std::chrono::seconds(1));
            auto b = frames.last();
            // The centre's luma must equal the new colour's exactly; a picture of the old colour
            // is passed over and the loop goes on. Chroma and the corners are checked afterwards
            // by expectColour.
            if (b && sample(*b, 320, 240).y == bt601(change.r, change.g, change.b).y) seen = b;
        }
        ASSERT_TRUE(seen) << change.colour;
        std::printf("change to %s arrived after %.1f ms (frame interval 33.3 ms, includes xsetroot)\n", change.colour,
                    std::chrono::duration<double, std::milli>(Clock::now() - changedAt).count());
        expectColour(*seen, change.r, change.g, change.b, change.colour);
    }
    capturer.stop();
}

TEST(ScreenCapturer, FailsWithoutADisplay) {
    // This changes the environment of the whole process, so tests running later in it cannot rely
    // on DISPLAY; the others here pass their server's display by name.
    unsetenv("DISPLAY");
    ScreenCapturer capturer;
    // The failure must arrive through the start's completion, not as an exception thrown by the
    // constructor or by start itself.
    auto error = startAndWait(capturer, {640, 480}, 30);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const FrameSourceError& e) {
        EXPECT_EQ(e.code(), FrameSourceError::Code::noDisplay);
        // The number, domain and text are compared as literals, so renumbering the enum or
        // rewording the message fails here even though the code by name still matches.
        EXPECT_EQ(int(e.code()), 1);
        EXPECT_EQ(FrameSourceError::domain, "Quorvantel Helper");
        EXPECT_STREQ(e.what(), "No display");
    }
    // A display that is named but not there is the platform's error, unchanged.
    ScreenCapturer missing(":9876");
    error = startAndWait(missing, {640, 480}, 30);
    try {
        std::rethrow_exception(error);
    } catch (const X11Error& e) {
        EXPECT_EQ(e.kind(), X11Error::Kind::connectionFailed);
    }
}

// Whatever point of the start a stop meets, the start completes once, nothing is delivered
// afterwards and no connection or descriptor is left behind.
TEST(ScreenCapturer, StopDuringStartLeavesNoCapture) {
    XvfbServer server(320, 240);
    // Taken once the server is up, so descriptors the test holds for the server are part of the
    // baseline.
    const int baseline = openDescriptors();
    for (int i = 0; i < 30; ++i) {
        Frames frames;
        std::atomic<int> completions{0};
        {
            ScreenCapturer capturer(server.display());
            capturer.setOnFrame(frames.callback());
            capturer.start({320, 240}, 60, [&](std::exception_ptr) { ++completions; });
            if (i % 3 == 1) std::this_thread::yield();
            // Rounds take turns: stop at once, stop after a yield, or stop after a sleep that
            // grows from 0.4 ms at i = 2 to 5.8 ms at i = 29, so that stops land at different
            // depths of the start.
            if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
            capturer.stop();
            // Checked straight after stop with no waiting: the completion must have run by the
            // time stop returns, whether or not the start got through.
            EXPECT_EQ(completions.load(), 1) << i;
            const auto delivered = frames.count();
            // Gives a capture that is still running something to send. The 20 ms that follow are
            // longer than one interval at 60 fps, 16.7 ms.
            ASSERT_EQ(server.run({"xsetroot", "-solid", i % 2 ? "#ff00ff" : "#00ff00"}), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(frames.count(), delivered) << "a picture after stop, round " << i;
        }
        // Outside the inner block, so the capturer's destructor has run too before descriptors are
        // counted.
        EXPECT_EQ(openDescriptors(), baseline) << "round " << i;
    }
}

TEST(ScreenCapturer, StopWaitsForTheCallbackInFlight) {
    XvfbServer server(320, 240);
    ScreenCapturer capturer(server.display());
    CallbackGate gate;
    std::atomic<int> calls{0};
    // The first picture blocks here and keeps the capture thread inside the callback while the
    // test calls stop.
    capturer.setOnFrame([&](const PixelBufferRef&, double) {
        ++calls;
        gate.hold();
    });
    ASSERT_FALSE(startAndWait(capturer, {320, 240}, 30));
    ASSERT_TRUE(gate.waitEntered(std::chrono::seconds(30)));
    EXPECT_TRUE(gate.finishedWhenStopReturned([&] { capturer.stop(); }))
        << "stop returned while a callback was running";
    // Once the held callback is let go, the capture must end without delivering another picture.
    EXPECT_EQ(calls.load(), 1);
}

// The X server going away mid-capture is reported, not silently swallowed.
TEST(ScreenCapturer, ReportsACaptureThatStopsByItself) {
    auto server = std::make_unique<XvfbServer>(320, 240);
    ScreenCapturer capturer(server->display());
    Frames frames;
    capturer.setOnFrame(frames.callback());
    std::promise<std::string> stopped;
    // A promise takes one value only, so a second notice would throw in the callback. The future
    // is fetched later, which is fine because the promise keeps the value until then.
    capturer.setOnStopped([&](std::exception_ptr e) { stopped.set_value(errorDescription(e)); });
    std::FILE* console = std::tmpfile();
    setConsoleStream(console);
    consoleLogging = true;
    ASSERT_FALSE(startAndWait(capturer, {320, 240}, 30));
    ASSERT_TRUE(frames.waitFor(1));
    server->stop();
    auto reported = stopped.get_future();
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string error = reported.get();
    EXPECT_FALSE(error.empty());
    // Stop comes before the console is restored, so the capture is over before its log stream is
    // taken away; the stream is in turn detached before fclose.
    capturer.stop();
    consoleLogging = false;
    setConsoleStream(nullptr);
    std::rewind(console);
    char line[512] = {};
    // Only the first line is read, so the report has to be the first thing logged after the
    // console was redirected.
    ASSERT_TRUE(std::fgets(line, sizeof line, console));
    std::fclose(console);
    // Matching starts at the closing bracket, which leaves the line's prefix open but ties the
    // logged text to the same error the callback received.
    EXPECT_NE(std::string(line).find("] Capture stopped: " + error), std::string::npos) << line;
}

// The primary monitor moving elsewhere on the screen, or changing its size: the display change is
// told before the first picture of the new place, whose pictures the capture goes on sending.
TEST(ScreenCapturer, TellsOfAMovedOrResizedMonitorBeforeItsFirstPicture) {
    struct Case { const char* name; const char* monitor; };
    // The format is width/mm x height/mm + x + y. The first case covers 320 to 639 by 200 to 399,
    // exactly the red window; the second covers 400 to 559 by 240 to 339, wholly inside it. Either
    // way the new place is all red and the old one black.
    const Case cases[] = {
        {"the same size elsewhere", "320/85x200/53+320+200"},
        {"a smaller one elsewhere", "160/42x100/26+400+240"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // With -noreset the server does not reset when its last client leaves, so the background
        // and the monitor outlive the short-lived programs that set them.
        XvfbServer server(640, 400, 24, {"-noreset"});
        ASSERT_EQ(server.run({"xsetroot", "-solid", "#000000"}), 0);
        // The asterisk makes the monitor the primary one; setting "*second" later moves that role,
        // which is the change under test.
        ASSERT_EQ(server.run({"xrandr", "--setmonitor", "*first", "320/85x200/53+0+0", "none"}), 0);
        auto x = XcbConnection::open(server.display());
        showColourWindow(*x, 320, 200, 320, 200, 0xff0000); // where the monitor goes
        ScreenCapturer capturer(server.display());
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> lumas; // the centre of each picture, in order
        std::optional<std::size_t> toldAfter;
        int told = 0;
        capturer.setOnFrame([&](const PixelBufferRef& b, double) {
            std::lock_guard lock(mutex);
            lumas.push_back(sample(*b, b->width() / 2, b->height() / 2).y);
            changed.notify_all();
        });
        capturer.setOnDisplayChanged([&] {
            std::lock_guard lock(mutex);
            // Keeps how many pictures came before the first notice; later notices only raise told.
            // If 4 pictures preceded it, indexes 0 to 3 must be black and red may begin at index
            // 4.
            if (!toldAfter) toldAfter = lumas.size();
            ++told;
            changed.notify_all();
        });
        ASSERT_FALSE(startAndWait(capturer, {320, 200}, 60));
        const int black = bt601(0, 0, 0).y, red = bt601(255, 0, 0).y;
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !lumas.empty(); }));
        }
        ASSERT_EQ(server.run({"xrandr", "--setmonitor", "*second", k.monitor, "none"}), 0);
        std::unique_lock lock(mutex);
        // Needs a notice, a picture after it, and red at the centre of the latest one. Pictures
        // between the notice and the first red one are allowed to be black.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return toldAfter && lumas.size() > *toldAfter && std::abs(lumas.back() - red) <= 2;
        })) << told << " notices, " << lumas.size() << " pictures";
        for (std::size_t i = 0; i < *toldAfter; ++i) EXPECT_LE(std::abs(lumas[i] - black), 2) << "picture " << i;
        EXPECT_GE(told, 1);
        // stop waits for a callback in flight, and that callback needs this mutex, so stopping
        // with the lock held could deadlock.
        lock.unlock();
        capturer.stop();
    }
}

// The receiver may hold pictures; while it holds the most allowed, changes wait.

// Pictures are recycled and brought up to date by the rows that changed since each last showed
// the screen; after small changes here and there, with pictures held so that the recycled ones
// lag several changes behind, the newest picture is exactly the conversion of the whole screen.
// Each picture's change history covers every row in which it differs from the picture before.
namespace {

// Checks two things at once: each picture's change history against a byte comparison with its
// predecessor, and the final picture against a separate grab of the whole screen converted in one
// go. The stream is 640 by 480 whatever the screen's size, and the row widths below rely on that.
void expectRowByRowUpdatesShowTheWholeScreen(int screenWidth, int screenHeight) {
    XvfbServer server(screenWidth, screenHeight);
    ASSERT_EQ(server.run({"xsetroot", "-solid", "#203040"}), 0);
    // Owns the colour windows shown below. A client's windows normally vanish when its connection
    // closes, so it stays open until the final grab.
    auto x = XcbConnection::open(server.display());
    ScreenCapturer capturer(server.display());
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<PixelBufferRef> held; // the latest three
    std::size_t count = 0;
    // The previous picture's planes and place in the history; rows it differs in and the history
    // does not name, per picture.
    std::vector<std::vector<std::uint8_t>> previous;
    std::uint64_t previousTimeline = 0, previousVersion = 0;
    std::vector<std::string> unnamed;
    std::size_t told = 0;
    capturer.setOnFrame([&](const PixelBufferRef& b, double) {
        std::lock_guard lock(mutex);
        if (!previous.empty()) {
            // Empty when the history does not reach back to the previous picture; such a picture
            // is not checked, and told counts those that were.
            const auto rows = b->rowsChangedSince(previousTimeline, previousVersion);
            told += rows.has_value();
            for (int i = 0; rows && i < 3; ++i)
                for (int y = 0; y < b->planeHeight(i); ++y) {
                    const int luma = i ? 2 * y : y;
                    // Chroma row y stands for luma rows 2y and 2y + 1 and counts as named if
                    // either is in the range, whose end is exclusive. For rows 101 to 110, chroma
                    // row 50 (100, 101) is named, while row 55 (110, 111) is not and must be
                    // unchanged.
                    if (luma + (i ? 1 : 0) >= rows->first && luma < rows->end) continue;
                    // Only the visible width is compared, so padding at the end of a row may
                    // differ. The old copy is indexed with the new picture's stride, so both must
                    // have the same one.
                    if (std::memcmp(b->plane(i) + y * b->stride(i), previous[std::size_t(i)].data() + y * b->stride(i),
                                    std::size_t(i ? 320 : 640)))
                        unnamed.push_back("plane " + std::to_string(i) + " row " + std::to_string(y) + " of version " +
                                          std::to_string(b->contentTag()));
                }
        }
        previous.resize(3);
        // Copies the bytes instead of keeping a reference, so that this check does not hold a
        // buffer beyond the three in held.
        for (int i = 0; i < 3; ++i)
            previous[std::size_t(i)].assign(b->plane(i), b->plane(i) + std::size_t(b->stride(i)) * std::size_t(b->planeHeight(i)));
        previousTimeline = b->timeline();
        previousVersion = b->contentTag();
        held.push_back(b);
        // Dropping the oldest lets its buffer be reused, by then several changes behind the
        // screen.
        if (held.size() > 3) held.erase(held.begin());
        ++count;
        arrived.notify_all();
    });
    ASSERT_FALSE(startAndWait(capturer, {640, 480}, 60));
    auto waitBeyond = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(30), [&] { return count > n; });
    };
    ASSERT_TRUE(waitBeyond(0));
    // The rectangles touch the corners and edges, start on odd rows such as 101 and 241, and go
    // down to one pixel, so that range ends that split a chroma pair or lie at the border are
    // covered.
    const struct { int x, y, w, h; std::uint32_t rgb; } changes[] = {
        {0, 0, 40, 6, 0xff0000},      {600, 474, 40, 6, 0x00ff00},  {300, 101, 17, 9, 0x0000ff},
        {10, 241, 630, 3, 0xffffff},  {50, 300, 30, 60, 0x808000},  {320, 1, 7, 200, 0x00ffff},
        {200, 150, 50, 50, 0x101010}, {0, 470, 640, 10, 0xff00ff}, {333, 333, 1, 1, 0xfefefe},
    };
    for (const auto& c : changes) {
        std::size_t before;
        {
            std::lock_guard lock(mutex);
            before = count;
        }
        showColourWindow(*x, c.x, c.y, c.w, c.h, c.rgb);
        // Proves only that one more picture came, not that it shows the whole change; the pause
        // after the loop lets the last one settle.
        ASSERT_TRUE(waitBeyond(before));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the last change is in
    PixelBufferRef newest;
    {
        std::lock_guard lock(mutex);
        newest = held.back();
    }
    auto grabber = openXcbScreenGrabber(server.display());
    const X11Image screen = grabber->grab();
    PixelConverter converter(screenWidth, screenHeight, 640, 480);
    PixelBuffer whole(PixelFormat::i420, 640, 480);
    converter.convert(screen.data, screen.stride, whole);
    for (int i = 0; i < 3; ++i)
        for (int y = 0; y < whole.planeHeight(i); ++y)
            for (int col = 0; col < (i ? 320 : 640); ++col)
                ASSERT_EQ(newest->plane(i)[y * newest->stride(i) + col], whole.plane(i)[y * whole.stride(i) + col])
                    << "plane " << i << " at " << col << "," << y;
    // told and unnamed are read below without the mutex, so the capture has to be stopped first.
    capturer.setOnFrame({});
    capturer.stop();
    // Each of the nine changes brought at least one picture after the first, so at least nine
    // histories must have reached back. Without this, a history that is always empty would pass
    // unnoticed.
    EXPECT_GE(told, std::size(changes)) << "pictures whose history reached the picture before";
    EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " rows, the first: " << unnamed.front();
}

} // namespace

// In the second run 1.5 screen rows make one picture row, so changed rows must be mapped to the
// stream's: screen row 300 lands at picture row 200.
TEST(ScreenCapturer, PicturesUpdatedRowByRowShowTheWholeScreen) {
    expectRowByRowUpdatesShowTheWholeScreen(640, 480);
    // A screen wider than the stream is scaled: there too only the rows a change reaches.
    SCOPED_TRACE("960x720 streamed at 640x480");
    expectRowByRowUpdatesShowTheWholeScreen(960, 720);
}

TEST(ScreenCapturer, LimitsThePicturesInFlight) {
    XvfbServer server(320, 240);
    ScreenCapturer capturer(server.display());
    Frames frames;
    capturer.setOnFrame(frames.callback());
    ASSERT_FALSE(startAndWait(capturer, {320, 240}, 60));
    ASSERT_TRUE(frames.waitFor(1));
    const char* colours[] = {"#010101", "#020202", "#030303", "#040404", "#050505", "#060606", "#070707"};
    // keep is still set, so each picture stays held and the first one already takes a place. The
    // bound of 100 ends the loop if pictures stop coming before the limit is reached.
    for (std::size_t i = 0; frames.count() < std::size_t(ScreenCapturer::maxBuffersInFlight) && i < 100; ++i) {
        const std::size_t before = frames.count();
        ASSERT_EQ(server.run({"xsetroot", "-solid", colours[i % 7]}), 0);
        frames.waitFor(before + 1, std::chrono::seconds(5));
    }
    ASSERT_EQ(frames.count(), std::size_t(ScreenCapturer::maxBuffersInFlight));
    ASSERT_EQ(server.run({"xsetroot", "-solid", "#ffffff"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(frames.count(), std::size_t(ScreenCapturer::maxBuffersInFlight)) << "a sixth picture while five are held";
    {
        std::lock_guard lock(frames.mutex);
        // Frees all held buffers at once, and with keep off later pictures are let go after their
        // callback. The screen is not changed again, so the next picture can only come from the
        // white change that was waiting.
        frames.buffers.clear();
        frames.keep = false;
    }
    EXPECT_TRUE(frames.waitFor(ScreenCapturer::maxBuffersInFlight + 1)) << "the waiting change never came";
    capturer.stop();
}

// A screen that keeps changing is sampled no faster than the rate; below 1 counts as 1.
TEST(ScreenCapturer, SamplesNoFasterThanItsRate) {
    XvfbServer server(160, 120);
    struct Case { std::int64_t fps; double interval; };
    // The expected gap is 1/fps: 8 gives 0.125 s, while 0 and -3 are raised to 1 and give 1 s.
    for (const Case c : {Case{8, 0.125}, Case{0, 1.0}, Case{-3, 1.0}}) {
        ScreenCapturer capturer(server.display());
        Frames frames;
        // Holding pictures would let the in-flight limit slow the capture, and the gaps would no
        // longer show the rate alone.
        frames.keep = false;
        capturer.setOnFrame(frames.callback());
        ASSERT_FALSE(startAndWait(capturer, {160, 120}, c.fps));
        const auto begin = Clock::now();
        for (int i = 0; frames.count() < 3 && Clock::now() - begin < std::chrono::seconds(60); ++i)
            ASSERT_EQ(server.run({"xsetroot", "-solid", i % 2 ? "#404040" : "#808080"}), 0);
        capturer.stop();
        std::lock_guard lock(frames.mutex);
        ASSERT_GE(frames.times.size(), 3u) << c.fps;
        // Compares the times the capturer passes along, not the arrival times, with 1 ms of slack.
        for (std::size_t i = 1; i < frames.times.size(); ++i)
            EXPECT_GE(frames.times[i] - frames.times[i - 1], c.interval - 0.001) << "fps " << c.fps << " picture " << i;
    }
}

// A large black cursor over a white window, the pointer in its middle: not one dark pixel may
// reach the pictures, which carry the screen without the pointer; they come on the capture thread.
TEST(ScreenCapturer, PicturesLeaveThePointerOut) {
    XvfbServer server(320, 240);
    auto x = XcbConnection::open(server.display());
    xcb_connection_t* c = x->get();
    xcb_pixmap_t source = xcb_generate_id(c), mask = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, source, x->root(), 32, 32);
    xcb_create_pixmap(c, 1, mask, x->root(), 32, 32);
    xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t one = 1;
    xcb_create_gc(c, gc, source, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t all{0, 0, 32, 32};
    // Both one-bit pixmaps are filled with ones: a set mask bit means the cursor is drawn there,
    // and a set source bit picks the foreground colour, black.
    xcb_poly_fill_rectangle(c, source, gc, 1, &all);
    xcb_poly_fill_rectangle(c, mask, gc, 1, &all);
    xcb_cursor_t cursor = xcb_generate_id(c);
    // The hotspot 16,16 centres the cursor on the pointer, so at 160,120 it covers x 144 to 175
    // and y 104 to 135.
    xcb_create_cursor(c, cursor, source, mask, 0, 0, 0, 0, 0, 0, 16, 16); // black everywhere
    xcb_window_t window = xcb_generate_id(c);
    // The values must stand in the order of the mask's bits: background, override-redirect,
    // cursor. Override-redirect keeps a window manager from placing the window.
    const std::uint32_t values[] = {x->screen()->white_pixel, 1, cursor};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 320, 240, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_CURSOR, values);
    x->check(xcb_map_window_checked(c, window), "MapWindow");
    server.movePointer(160, 120);

    ScreenCapturer capturer(server.display());
    EXPECT_EQ(capturer.kind(), "screen");
    std::mutex mutex;
    std::condition_variable changed;
    PixelBufferRef picture;
    std::string thread;
    capturer.setOnFrame([&](const PixelBufferRef& b, double) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        picture = b;
        thread = name;
        changed.notify_all();
    });
    ASSERT_FALSE(startAndWait(capturer, {320, 240}, 30));
    // Wait for a picture that shows the white window (the first may predate its mapping).
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] {
            // Looks at pixel 5,5, far from the cursor, so a picture with the pointer in it still
            // ends the wait and is caught by the scan below.
            return picture && picture->plane(0)[picture->stride(0) * 5 + 5] > 200;
        }));
    }
    capturer.setOnFrame(nullptr);
    capturer.stop();
    EXPECT_EQ(thread, std::string("veltrik.capture"));
    int darkest = 255;
    // Scans the whole luma plane for its minimum, so one cursor pixel anywhere is enough to fail.
    for (int y = 0; y < 240; ++y)
        for (int xx = 0; xx < 320; ++xx) darkest = std::min<int>(darkest, picture->plane(0)[y * picture->stride(0) + xx]);
    EXPECT_GE(darkest, 230) << "the pointer is in the picture";
}
