#pragma once

#include "core/base/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veltrik {

class FrameSource;

// The running helper's answer to the self-test trigger: counts 4 s of real screen capture and
// writes the result with the permission checks to "selftest.txt".
struct CaptureSelfTest {
    struct Environment {
        std::function<std::unique_ptr<FrameSource>()> makeCapturer;
        // The main display's current mode in pixels; nothing without a display.
        std::function<std::optional<Size>()> displayPixels;
        std::function<bool()> screenRecording;
        std::function<bool()> accessibility;
        // Blocks for the capture time.
        std::function<void(double seconds)> wait;
        // Replaces the answer file; failures are ignored (the front end then times out).
        std::function<void(const std::string& text)> write;

        // Real capture of $DISPLAY, the helper's permission checks, the support folder.
        static Environment platform(std::function<bool()> screenRecording, std::function<bool()> accessibility);
    };

    static constexpr double captureSeconds = 4;
    static constexpr double maxWidth = 2560;
    static constexpr std::int64_t fps = 60;

    // The two lines of the answer.
    static std::string okLine(std::int64_t frames, Size size);
    static std::string failedLine(const std::string& description);
    static std::string preflightLine(bool screenRecording, bool accessibility);
    // The capture size for a display of that many pixels.
    static Size captureSize(Size displayPixels);

    // Blocks for the capture time; call it off the main thread. Returns what it wrote.
    static std::string run(const Environment& environment);
};

} // namespace veltrik
