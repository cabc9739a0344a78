#include "helper/app/CaptureSelfTest.hpp"

#include "core/model/HelperDisplayMapping.hpp"
#include "helper/app/ControllerText.hpp"
#include "helper/base/SupportDirectory.hpp"
#include "helper/server/DisplayDescription.hpp"
#include "helper/server/ScreenCapturer.hpp"

#include <future>
#include <mutex>
#include <thread>

namespace veltrik {

using ControllerText::decimal;
using ControllerText::fixed;

std::string CaptureSelfTest::okLine(std::int64_t frames, Size size) {
    return "screen capture OK: " + decimal(frames) + " frames in 4 s (" + fixed(double(frames) * 0.25, 1) +
           " fps; a still screen sends few frames) at " + decimal(std::int64_t(size.width)) + "x" +
           decimal(std::int64_t(size.height));
}

std::string CaptureSelfTest::failedLine(const std::string& description) { return "screen capture FAILED: " + description; }

std::string CaptureSelfTest::preflightLine(bool screenRecording, bool accessibility) {
    return std::string("preflight screenRecording ") + (screenRecording ? "true" : "false") + " accessibility " +
           (accessibility ? "true" : "false");
}

Size CaptureSelfTest::captureSize(Size displayPixels) {
    return HelperDisplayMapping::fittedVideoSize(displayPixels.width, displayPixels.height, maxWidth, 0);
}

std::string CaptureSelfTest::run(const Environment& env) {
    struct Counter {
        std::mutex lock;
        std::int64_t n = 0;
    };
    auto counter = std::make_shared<Counter>();
    auto capturer = env.makeCapturer();
    capturer->setOnFrame([counter](const PixelBufferRef&, double) {
        std::lock_guard hold(counter->lock);
        ++counter->n;
    });
    const Size size = captureSize(env.displayPixels().value_or(Size{0, 0}));

    std::promise<std::exception_ptr> started;
    auto outcome = started.get_future();
    capturer->start(size, fps, [&started, once = std::make_shared<std::once_flag>()](std::exception_ptr error) {
        // Moved across: the capture thread keeps nothing of it to let go after the reader.
        std::call_once(*once, [&] { started.set_value(std::move(error)); });
    });
    const auto error = outcome.get();

    std::string text;
    if (error) {
        text = failedLine(errorDescription(error));
    } else {
        env.wait(captureSeconds);
        capturer->stop();
        std::int64_t frames;
        {
            std::lock_guard hold(counter->lock);
            frames = counter->n;
        }
        text = okLine(frames, size);
    }
    // Both checks are made now, after the capture.
    text += "\n" + preflightLine(env.screenRecording(), env.accessibility()) + "\n";
    env.write(text);
    return text;
}

CaptureSelfTest::Environment CaptureSelfTest::Environment::platform(std::function<bool()> screenRecording,
                                                                   std::function<bool()> accessibility) {
    Environment env;
    env.makeCapturer = [] { return std::make_unique<ScreenCapturer>(); };
    env.displayPixels = []() -> std::optional<Size> {
        if (auto display = describeMainDisplay()) return display->pixels;
        return std::nullopt;
    };
    env.screenRecording = std::move(screenRecording);
    env.accessibility = std::move(accessibility);
    env.wait = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    env.write = [](const std::string& text) { writeSupportFile("selftest.txt", text); };
    return env;
}

} // namespace veltrik
