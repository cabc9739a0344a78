// The loopback test as users run it: the real executable, a real server and client, real
// encoders and decoders, and (for the screen) a private Xvfb with something moving on it.
#include "helper/app/tests/ProgramRun.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// A trailing newline adds no empty last element, while an empty line in the middle is kept. For
// "ab\ncd\n", start goes 0, 3, 6 and the loop ends with two elements. A last line without a
// newline is kept too, so callers that care about the final newline must look at the text itself.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Keeps part of the screen changing, as a user's desktop would, so screen capture has frames.
class ScreenPainter {
public:
    // The window and the graphics context are set up on the caller's thread, and the painting
    // thread starts last, so paint() finds both ids already set.
    explicit ScreenPainter(const std::string& display) : x11_(XcbConnection::open(display)) {
        xcb_connection_t* c = x11_->get();
        window_ = xcb_generate_id(c);
        // XCB reads these values in ascending order of the mask bits: the back pixel first, then
        // override-redirect. Setting the latter to 1 keeps a window manager from placing or
        // framing the window.
        const std::uint32_t values[] = {x11_->screen()->black_pixel, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x11_->root(), 0, 0, 400, 300, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, x11_->screen()->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window_);
        gc_ = xcb_generate_id(c);
        xcb_create_gc(c, gc_, window_, 0, nullptr);
        // XCB only queues requests, so they are pushed out before the thread starts.
        xcb_flush(c);
        thread_ = std::thread([this] { paint(); });
    }
    ~ScreenPainter() {
        // The flag must be cleared before the join, or paint() would loop for good. The join must
        // end before the members go, because the thread still uses the connection.
        running_ = false;
        thread_.join();
    }

private:
    void paint() {
        xcb_connection_t* c = x11_->get();
        for (std::uint32_t frame = 0; running_; ++frame) {
            // The mask keeps 24 bits of colour, and consecutive frames differ: frame 0 gives 0,
            // frame 1 gives 0x0b0703 and frame 2 gives 0x160e06.
            const std::uint32_t colour = (frame * 0x0b0703u) & 0xffffffu;
            xcb_change_gc(c, gc_, XCB_GC_FOREGROUND, &colour);
            // The left edge runs from 0 to 199, so the 200 wide bar ends at 399 at most and stays
            // inside the 400 wide window.
            const xcb_rectangle_t r{std::int16_t(frame % 200), 0, 200, 300};
            xcb_poly_fill_rectangle(c, window_, gc_, 1, &r);
            // Waiting for a reply makes the server work through the drawing requests before the
            // next frame, so they can't pile up. The reply is allocated with malloc and belongs to
            // the caller.
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }

    std::unique_ptr<XcbConnection> x11_;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A minus sign and "nan" are both accepted, so "-0.3" matches as well as "nan".
const std::string number = R"((-?\d+\.\d|nan))";

// Every line of a passing run's report, in order, each in its format.
void expectReport(const std::string& out, const std::string& capture, const std::string& codec) {
    // The dot in a codec such as "H.264" is escaped, so it matches only a dot. The decoded frames
    // line needs a first digit from 1 to 9, so a run with no frames fails here.
    const std::vector<std::string> formats = {
        "LOOPBACK RESULT",
        "capture: " + capture + "  codec: " + std::regex_replace(codec, std::regex(R"(\.)"), R"(\.)") +
            R"(  video: \d+x\d+  display: \d+x\d+ pt)",
        R"(first frame after connect: \d+\.\d ms)",
        R"(decoded frames: [1-9]\d* in \d+\.\d s = \d+\.\d fps \(keyframes \d+\))",
        R"(capture->decoded latency ms: median \d+\.\d  p95 \d+\.\d  max \d+\.\d  min \d+\.\d)",
        R"(capture->send ms: median \d+\.\d  p95 \d+\.\d)",
        "send->received ms: median " + number + "  p95 " + number,
        R"(decode ms: median \d+\.\d  p95 \d+\.\d)",
        R"(ping RTT ms: median \d+\.\d)", // pings were answered: not "nan"
        R"(video bitrate received: \d+\.\d\d Mbps)",
        R"(helper stats: \d+\.\d fps sent, target \d+\.\d Mbps, encode \d+\.\d ms)",
        R"(cursor messages: \d+ positions, \d+ images)",
    };
    const auto got = lines(out);
    // A fatal failure leaves only this helper, not the calling test. It also keeps the loop below
    // from indexing past the lines received.
    ASSERT_EQ(got.size(), formats.size()) << out;
    for (std::size_t i = 0; i < formats.size(); ++i)
        EXPECT_TRUE(std::regex_match(got[i], std::regex(formats[i]))) << "line " << i + 1 << ": " << got[i];
    // Checked on the raw text, since lines() gives the same result with or without the last
    // newline.
    EXPECT_EQ(out.back(), '\n');
}

std::vector<std::string> command(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), helperExecutable());
    return arguments;
}

} // namespace

TEST(LoopbackCommand, StreamsToItselfAndReportsEveryLine) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // A still display is a running server on which nothing is painted.
        enum { noDisplay, stillDisplay, movingDisplay } display;
        std::string capture, codec;
    };
    const Case cases[] = {
        {"default mode, no display", {"--loopback-test", "--seconds", "3"}, Case::noDisplay, "synthetic", "H.264"},
        // libx265 starts slowly under the sanitizers: a longer window still sees frames and stats.
        {"HEVC", {"--loopback-test", "synthetic", "--seconds", "6", "--codec", "hevc"}, Case::noDisplay, "synthetic", "HEVC"},
        {"screen without a display", {"--loopback-test", "screen", "--seconds", "2"}, Case::noDisplay, "synthetic", "H.264"},
        // The mode alone decides: --synthetic does not stop the screen from being captured.
        {"screen", {"--synthetic", "--loopback-test", "screen", "--seconds", "3"}, Case::movingDisplay, "screen", "H.264"},
        {"mode omitted with a display", {"--loopback-test", "--seconds", "2"}, Case::stillDisplay, "synthetic", "H.264"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without a server pass no DISPLAY value, so the result does not hang on the desktop
        // the tests are started from.
        std::map<std::string, std::optional<std::string>> environment{{"DISPLAY", std::nullopt}};
        std::unique_ptr<XvfbServer> xvfb;
        // Declared after the server so that it is destroyed first: its thread talks to that server
        // until it is joined.
        std::unique_ptr<ScreenPainter> painter;
        if (c.display != Case::noDisplay) {
            xvfb = std::make_unique<XvfbServer>(640, 480);
            environment["DISPLAY"] = xvfb->display();
            if (c.display == Case::movingDisplay) painter = std::make_unique<ScreenPainter>(xvfb->display());
        }
        const auto result = runProgram(command(c.arguments), environment);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        expectReport(result.out, c.capture, c.codec);
    }
}

TEST(LoopbackCommand, NoMeasuringTimeSendsNoPingAndFailsWithoutAFrame) {
    // Zero and a negative length must behave alike, and either may end in one of the two outcomes
    // below.
    for (const char* seconds : {"0", "-3"}) {
        SCOPED_TRACE(seconds);
        const auto result = runProgram(command({"--loopback-test", "--seconds", seconds}), {{"DISPLAY", std::nullopt}});
        ASSERT_FALSE(result.timedOut);
        const auto got = lines(result.out);
        ASSERT_FALSE(got.empty()) << result.err;
        if (result.status != 0) {
            // The usual outcome: no frame decodes in the instant between start and end.
            EXPECT_EQ(result.status, 1) << result.err;
            ASSERT_EQ(got.size(), 1u) << result.out;
            // The hello's protocol version is spelled out here, so a change of that number has to
            // be made in this pattern too.
            EXPECT_TRUE(std::regex_match(
                got[0], std::regex(R"(LOOPBACK FAIL: no decoded frames \(hello HelperServerHello\(protocolVersion: 6, )"
                                   R"(macName: ".*", helperID: "loopback", .*capture: "synthetic"\)\))")))
                << got[0];
        } else {
            // The ping line is at index 7 of 11 here but at index 8 of 12 in expectReport, so one
            // of the lines before it is not printed in this case.
            ASSERT_EQ(got.size(), 11u) << result.out;
            EXPECT_EQ(got[7], "ping RTT ms: median nan");
        }
    }
}
