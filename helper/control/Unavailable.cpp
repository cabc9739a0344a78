// The platform's window tracker and window controller, until they exist here: each says once on
// the console that its work is not available yet and does nothing else.
#include "helper/control/WindowController.hpp"
#include "helper/control/WindowTracker.hpp"

#include "helper/base/Console.hpp"

#include <atomic>

namespace veltrik {

namespace {

void sayOnce(std::atomic<bool>& said, std::string_view line) {
    if (!said.exchange(true)) debugLog(line);
}

class UnavailableWindowTracker final : public WindowTracker {
public:
    void start() override { sayOnce(said_, "window tracking is not available yet"); }
    void stop() override {}
    void scheduleRefresh() override {}

private:
    std::atomic<bool> said_{false};
};

class UnavailableWindowController final : public WindowController {
public:
    void handle(const HelperWindowCommand&) override { sayOnce(said_, "window commands are not available yet"); }

private:
    std::atomic<bool> said_{false};
};

} // namespace

std::shared_ptr<WindowTracker> WindowTracker::make() { return std::make_shared<UnavailableWindowTracker>(); }
std::shared_ptr<WindowController> WindowController::make() {
    return std::make_shared<UnavailableWindowController>();
}

} // namespace veltrik
