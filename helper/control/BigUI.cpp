/*
 * Holds the backend-independent parts of the display service: the one process-wide instance, the
 * restore under the lock and the guarded callback slot.
 */
#include "helper/control/BigUI.hpp"

#include "helper/base/Console.hpp"
#include "helper/control/BigUIEngine.hpp"

namespace veltrik {

std::shared_ptr<BigUI> BigUI::shared() {
    // Never destroyed: its queue may still be at work while the process exits.
    static const auto* instance = new std::shared_ptr<BigUI>(BigUIEngine::make(BigUIEngine::Environment::platform()));
    return *instance;
}

bool BigUI::restoreNow() {
    std::lock_guard hold(lock);
    ++pendingRestore;
    return restore();
}

void BigUI::restoreSoon() { restoreNow(); }

void BigUI::setOnExternalChange(std::function<void()> callback) {
    std::lock_guard hold(callbackLock_);
    onExternalChange_ = std::move(callback);
}

// Returns a copy, so the callback runs with callbackLock_ released and may itself set another one
// without a deadlock.
std::function<void()> BigUI::onExternalChange() const {
    std::lock_guard hold(callbackLock_);
    return onExternalChange_;
}

void BigUI::log(std::string_view message) { categoryLog("BigUI", message); }

} // namespace veltrik
