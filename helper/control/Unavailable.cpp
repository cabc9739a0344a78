// The platform's input injector, until it exists here: it says once on the console that its work
// is not available yet and does nothing else.
#include "helper/control/InputInjector.hpp"

#include "helper/base/Console.hpp"

#include <atomic>

namespace veltrik {

namespace {

void sayOnce(std::atomic<bool>& said, std::string_view line) {
    if (!said.exchange(true)) debugLog(line);
}

class UnavailableInputInjector final : public InputInjector {
public:
    void setMapping(const HelperDisplayMapping&) override {}
    void handle(const HelperInputEvent&) override { sayOnce(said_, "input injection is not available yet"); }
    void releaseAll() override {}

private:
    std::atomic<bool> said_{false};
};

} // namespace

std::shared_ptr<InputInjector> InputInjector::make() { return std::make_shared<UnavailableInputInjector>(); }

} // namespace veltrik
