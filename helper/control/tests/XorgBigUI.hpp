#pragma once

// Big UI as the helper runs it (XRandR, its own serial queue, the monotonic uptime, the windows
// kept on screen) on a private Xorg with the dummy driver, with a private record folder, its log
// lines kept, and delays of a second or more optionally shortened so that a 20 s grace can be
// watched in a test.

#include "core/dispatch/SerialQueue.hpp"
#include "helper/control/BigUIEngine.hpp"
#include "helper/control/BigUIWindowKeeper.hpp"
#include "helper/control/tests/BigUIRig.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/x11/XRandRDisplayModes.hpp"
#include "platform/x11/testing/XorgDummyServer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrik::testing {

class XorgBigUI {
public:
    explicit XorgBigUI(const std::string& display, double longDelayScale = 1.0)
        : XorgBigUI(std::make_shared<XRandRDisplayModes>(display), std::make_unique<XRandRDisplayModes>(display),
                    std::make_shared<BigUIWindowKeeper>(std::shared_ptr<WindowSystem>(makeEwmhWindowSystem(display))),
                    longDelayScale) {}
    // The same over any display-mode backend, `watcher` a second client of it.
    XorgBigUI(std::shared_ptr<DisplayModes> display, std::unique_ptr<DisplayModes> watcher,
              std::shared_ptr<BigUIWindowKeeper> windows, double longDelayScale = 1.0)
        : watcher(std::move(watcher)), queue_(std::make_shared<SerialQueue>("quorvantel.bigui")) {
        BigUIEngine::Environment env = BigUIEngine::Environment::platform();
        env.display = std::move(display);
        env.schedule = [queue = queue_, longDelayScale](double seconds, std::function<void()> work) {
            if (seconds >= 1) seconds *= longDelayScale;
            queue->postAfter(std::max(0.0, seconds), std::move(work));
        };
        env.supportFolder = [path = folder.path()] { return path; };
        env.windows = std::move(windows);
        env.log = [this](std::string_view line) {
            std::lock_guard hold(mutex_);
            lines_.emplace_back(line);
            changed_.notify_all();
        };
        bigUI = BigUIEngine::make(std::move(env));
    }
    ~XorgBigUI() { queue_->stop(); }

    std::vector<std::string> lines() {
        std::lock_guard hold(mutex_);
        return lines_;
    }
    bool waitForLine(const std::string& line, double seconds = 30) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::duration<double>(seconds), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    // The main display's mode as another client reads it.
    std::optional<BigUIMode> mode() {
        const auto display = watcher->mainDisplay();
        return display ? watcher->currentMode(*display) : std::nullopt;
    }
    // Waits until the display shows a mode of this width.
    bool waitForWidth(std::int64_t width, double seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto m = mode(); m && m->width == width) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempFolder folder;
    std::shared_ptr<BigUIEngine> bigUI;
    // A second connection to the same display, for reading back and for switching "from elsewhere".
    std::unique_ptr<DisplayModes> watcher;

private:
    std::shared_ptr<SerialQueue> queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

} // namespace veltrik::testing
