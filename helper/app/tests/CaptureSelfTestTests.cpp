/*
 * Checks the capture self-test's text, sizes and order of steps, first with a faked environment
 * and then with real capture on a virtual X server. SelfTestRun builds the fake environment from
 * lambdas that log their calls and let a FakeCapturer deliver frames during the wait, so no time
 * passes. The run owns the capturer, so what the tests need from it is copied out before the run
 * ends.
 */
#include "helper/app/CaptureSelfTest.hpp"

#include "helper/server/FrameSource.hpp"
#include "platform/x11/testing/XvfbServer.hpp"
#include "platform/secrets/tests/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace veltrik {
namespace {

// A capturer that starts or fails as told and hands out as many frames as the wait asks for.
class FakeCapturer final : public FrameSource {
public:
    std::string_view kind() const override { return "screen"; }
    void start(Size size, std::int64_t fps, StartCompletion completion) override {
        startedWith = {size, fps};
        // Completes before start returns; a null exception pointer means success.
        completion(failure ? std::make_exception_ptr(*failure) : nullptr);
    }
    void stop() override { ++stops; }
    void deliver(int n) {
        // The frames carry no picture, as the test looks only at how many arrive.
        for (int i = 0; i < n; ++i) deliverFrame(nullptr, 0);
    }
    std::optional<FrameSourceError> failure;
    std::optional<std::pair<Size, std::int64_t>> startedWith;
    int stops = 0;
};

struct SelfTestRun {
    std::optional<std::pair<Size, std::int64_t>> startedWith;
    std::string written;
    std::vector<std::string> order;
    std::string operator()(std::optional<Size> pixels, int frames, std::optional<FrameSourceError> failure) {
        CaptureSelfTest::Environment env;
        env.makeCapturer = [&] {
            auto made = std::make_unique<FakeCapturer>();
            made->failure = failure;
            // A borrowed pointer, valid only while the run holds the capturer; it dangles
            // afterwards.
            keep = made.get();
            return made;
        };
        env.displayPixels = [pixels] { return pixels; };
        env.screenRecording = [this] {
            order.push_back("preflight");
            return true;
        };
        // Differs from the screen recording answer, so swapping the two in the output would show.
        env.accessibility = [] { return false; };
        env.wait = [this, frames](double seconds) {
            order.push_back("wait " + std::to_string(int(seconds)));
            // Delivering inside the wait makes these frames count as captured during it.
            keep->deliver(frames);
        };
        env.write = [this](const std::string& text) {
            written = text;
            // The capturer is gone once the run returns.
            startedWith = keep->startedWith;
        };
        return CaptureSelfTest::run(env);
    }
    FakeCapturer* keep = nullptr;
};

TEST(CaptureSelfTest, CountsFramesAndWritesTwoLines) {
    SelfTestRun run;
    // 2880x1800 shrinks by 8/9 to 2560x1600, and 2 frames over 4 seconds give 0.5 fps.
    const auto text = run({Size{2880, 1800}}, 2, std::nullopt);
    EXPECT_EQ(text, "screen capture OK: 2 frames in 4 s (0.5 fps; a still screen sends few frames) at 2560x1600\n"
                    "preflight screenRecording true accessibility false\n");
    EXPECT_EQ(run.written, text);
    // The permission checks come after the capture.
    EXPECT_EQ(run.order, (std::vector<std::string>{"wait 4", "preflight"}));
}

TEST(CaptureSelfTest, SizesRatesAndFailures) {
    EXPECT_EQ(CaptureSelfTest::okLine(0, {1280, 720}),
              "screen capture OK: 0 frames in 4 s (0.0 fps; a still screen sends few frames) at 1280x720");
    // 241 / 4 is exactly 60.25, a tie that rounds to the even digit and so prints 60.2, not 60.3.
    EXPECT_EQ(CaptureSelfTest::okLine(241, {1920, 1080}),
              "screen capture OK: 241 frames in 4 s (60.2 fps; a still screen sends few frames) at 1920x1080");
    EXPECT_EQ(CaptureSelfTest::captureSize({2880, 1800}), (Size{2560, 1600}));
    EXPECT_EQ(CaptureSelfTest::captureSize({1920, 1080}), (Size{1920, 1080}));

    SelfTestRun run;
    const auto text = run({Size{1280, 720}}, 0, FrameSourceError(FrameSourceError::Code::noDisplay));
    // The permission line is written even when the capture could not start.
    EXPECT_EQ(text, "screen capture FAILED: No display\npreflight screenRecording true accessibility false\n");
    EXPECT_EQ(run.order, (std::vector<std::string>{"preflight"})); // no wait after a failed start
    // The fake notes its arguments before reporting the failure, so the requested 60 fps can still
    // be checked.
    ASSERT_TRUE(run.startedWith);
    EXPECT_EQ(run.startedWith->second, 60);
}

TEST(CaptureSelfTest, RealCaptureOnXvfb) {
    XvfbServer xvfb(1280, 720);
    test::TempDirectory tmp;
    // DISPLAY has to name the virtual server before the platform environment is made and run.
    test::EnvironmentGuard display("DISPLAY", xvfb.display());
    // Both permission answers are fixed, so the second line does not depend on the machine.
    auto env = CaptureSelfTest::Environment::platform([] { return true; }, [] { return true; });
    std::string written;
    env.write = [&](const std::string& text) { written = text; };
    const auto text = CaptureSelfTest::run(env);
    // The first picture comes at once, even on a still screen.
    EXPECT_TRUE(std::regex_match(text, std::regex("screen capture OK: [1-9][0-9]* frames in 4 s \\([0-9]+\\.[0-9] fps; a "
                                                  "still screen sends few frames\\) at 1280x720\npreflight "
                                                  "screenRecording true accessibility true\n")))
        << text;
    EXPECT_EQ(written, text);
}

} // namespace
} // namespace veltrik
