#pragma once

// Smart selection in terminals, as a controller sees it: a helper streaming a real X screen with
// real recognition and XTest input, asked over TLS to plan and commit phrases the screen shows.
// The program in the terminal (helper/smart/testing) records every byte it reads.

#include "core/dispatch/WorkerPool.hpp"
#include "helper/control/InputDeviceSink.hpp"
#include "helper/server/DisplayDescription.hpp"
#include "helper/server/ScreenCapturer.hpp"
#include "helper/server/SyntheticSource.hpp"
#include "helper/server/tests/SessionHarness.hpp"
#include "helper/smart/SmartPlanner.hpp"
#include "helper/smart/SmartServices.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/x11/X11Pointer.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrik::testing {

using Clock = std::chrono::steady_clock;

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string sourceFile(const std::string& relative) {
    const char* root = std::getenv("VELTRIK_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + relative;
}

inline SmartVoiceCommand phrases(std::string start, std::string end = {}) {
    SmartVoiceCommand c;
    c.target = SmartTargetKind::phrases;
    c.startPhrase = std::move(start);
    c.endPhrase = std::move(end);
    c.unit = SmartUnit::range;
    return c;
}

// The engine's answers, the last one kept for the test's figures.
class RecordingRecognizer final : public TextRecognizer {
public:
    std::vector<RecognizedLine> recognize(const PixelBuffer& picture, double minimumHeight) override {
        auto lines = engine_->recognize(picture, minimumHeight);
        std::lock_guard hold(mutex_);
        last_ = lines;
        return lines;
    }
    std::vector<RecognizedLine> last() {
        std::lock_guard hold(mutex_);
        return last_;
    }

private:
    std::shared_ptr<TextRecognizer> engine_ = TextRecognizer::tesseract();
    std::mutex mutex_;
    std::vector<RecognizedLine> last_;
};

// Smart selection as the helper runs it on `display`: its recognition, its clipboard, its workers.
inline std::shared_ptr<SmartServices> terminalSmartServices(const std::string& display,
                                                           std::shared_ptr<Accessibility> accessibility,
                                                           std::shared_ptr<TextRecognizer> recognizer) {
    auto smart = std::make_shared<SmartServices>();
    smart->accessibility = std::move(accessibility);
    smart->windows = makeEwmhWindowSystem(display);
    smart->ownPid = std::int32_t(::getpid());
    smart->trusted = [] { return true; };
    smart->pointer = [display]() -> std::optional<Point> { return openXcbPointer(display)->position(); };
    smart->recognizer = std::move(recognizer);
    smart->clipboard = Clipboard::x11(display);
    smart->worker = WorkerPool::userInitiated();
    smart->sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    return smart;
}

// A harness streaming the screen of `display` with the real encoder, capture and XTest input, and
// smart selection through `smart`. `adjust` changes the services last (a Big UI of its own).
inline void streamScreen(Harness& h, const std::string& display, std::shared_ptr<SmartServices> smart,
                         std::function<void(StreamingServices&)> adjust = {}) {
    h.encoders = Harness::Encoders::real;
    h.captureAllowed = true;
    h.injector = [display] {
        std::shared_ptr<InputInjector> injector = makeXTestInputInjector(display);
        return injector;
    };
    h.adjust = [display, smart, adjust](StreamingServices& s) {
        s.describeDisplay = [display] { return describeMainDisplay(display); };
        s.makeSource = [display](bool screen) -> std::shared_ptr<FrameSource> {
            if (screen) return std::make_shared<ScreenCapturer>(display);
            return std::make_shared<SyntheticSource>();
        };
        s.makePlanner = [smart] { return SmartPlanner::make(smart); };
        s.selector = SmartSelector::make(smart);
        if (adjust) adjust(s);
    };
    h.start();
}

inline std::unique_ptr<TestController> connect(Harness& h) {
    auto c = h.controller(TestController::defaultHello(), false);
    EXPECT_TRUE(c->waitFor([](const auto& s) { return !s.hellos.empty() && !s.videos.empty(); }, 30));
    return c;
}

// Waits until no picture has come for `quiet` seconds; false when the screen did not stand still
// within `longest` seconds (a blinking cursor never lets it).
inline bool waitForStillScreen(TestController& c, double quiet, double longest = 60) {
    std::size_t seen = c.state().videos.size();
    const auto start = Clock::now();
    auto since = start;
    while (std::chrono::duration<double>(Clock::now() - since).count() < quiet) {
        if (std::chrono::duration<double>(Clock::now() - start).count() > longest) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = c.state().videos.size();
        if (now != seen) {
            seen = now;
            since = Clock::now();
        }
    }
    return true;
}

inline SmartPlan planOver(TestController& c, const SmartVoiceCommand& command) {
    using M = HelperMessage;
    const auto before = c.state().all<M::SmartPlanResult>().size();
    c.send(M{M::SmartPlan{command}});
    EXPECT_TRUE(c.waitFor([&](const auto& s) { return s.template all<M::SmartPlanResult>().size() > before; }, 60));
    const auto all = c.state().all<M::SmartPlanResult>();
    return all.size() > before ? all.back().plan : SmartPlan{};
}

inline SmartSelectResult selectOver(TestController& c, const HelperMessage& message) {
    using M = HelperMessage;
    const auto before = c.state().all<M::SmartSelectResult>().size();
    c.send(message);
    EXPECT_TRUE(c.waitFor([&](const auto& s) { return s.template all<M::SmartSelectResult>().size() > before; }, 60));
    const auto all = c.state().all<M::SmartSelectResult>();
    return all.size() > before ? all.back().result : SmartSelectResult{};
}

inline SmartSelectResult commitOver(TestController& c, const SmartPlan& plan) {
    using M = HelperMessage;
    return selectOver(c, M{M::SmartCommit{plan.id, std::uint32_t(plan.start), std::uint32_t(plan.end)}});
}

// The X server's keys held down now.
inline std::vector<int> keysDown(const std::string& display) {
    std::vector<int> down;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) {
        if (auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
            for (int byte = 0; byte < 32; ++byte)
                for (int bit = 0; bit < 8; ++bit)
                    if (reply->keys[byte] & (1 << bit)) down.push_back(byte * 8 + bit);
            std::free(reply);
        }
    }
    xcb_disconnect(c);
    return down;
}

} // namespace veltrik::testing
